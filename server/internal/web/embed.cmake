# Writes OUT, a C++ source that holds every file under DIR as bytes, for
# server/internal/web/embedded.h. Run as a build step: cmake -DDIR=... -DOUT=... -P embed.cmake
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char k${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", {k${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by server/internal/web/embed.cmake from ${DIR}.
#include <string_view>
#include <utility>

#include \"server/internal/web/embedded.h\"

namespace qhd::web {
namespace {
${arrays}
constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
${table}};
}  // namespace

std::string_view Embedded(std::string_view name) {
  for (const auto& [n, text] : kFiles)
    if (n == name) return text;
  return {};
}

std::vector<std::string_view> EmbeddedNames() {
  std::vector<std::string_view> out;
  for (const auto& f : kFiles) out.push_back(f.first);
  return out;
}

}  // namespace qhd::web
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

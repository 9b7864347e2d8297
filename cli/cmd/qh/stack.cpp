#include "cli/cmd/qh/stack.h"

#include "cli/internal/fsys/fsys.h"
#include "cli/internal/ui/ui.h"

namespace qh {

Status Decode(const codec::Value& v, link& l) {
  return codec::Fields()
      .add("stack_id", l.StackID)
      .add("base", l.Base)
      .add("branch", l.Branch)
      .decode(v);
}

Result<std::string> linkPath() {
  const std::string dir = ".git/quillhouse";
  if (auto s = fsys::MakeDirs(dir, 0755); !s)
    return Unexpected(Wrap(fmt::format("could not create {}: {}", dir, s.error()), s.error()));
  return dir + "/stack.json";
}

Result<std::optional<link>> loadLink() {
  auto path = linkPath();
  if (!path) return Unexpected(path.error());
  auto data = fsys::ReadFile(*path);
  if (!data) return Unexpected(data.error());
  if (!*data) return std::optional<link>();
  link l;
  if (auto s = codec::DecodeText(**data, l); !s)
    return Unexpected(Wrap(fmt::format("{} is not valid JSON: {}", *path, s.error()), s.error()));
  return std::optional<link>(l);
}

Status saveLink(const link& l) {
  auto path = linkPath();
  if (!path) return Unexpected(path.error());
  codec::Value v = codec::Value::object();
  v["stack_id"] = l.StackID;
  v["base"] = l.Base;
  v["branch"] = l.Branch;
  return fsys::WriteAtomic(*path, codec::Indented(v), 0644);
}

link requireLink() {
  auto l = loadLink();
  if (!l) ui::Fail("{}", l.error());
  if (!*l) ui::Fail("this branch is not linked to a stack. Run qh stack create \"Name\" first.");
  return **l;
}

std::string serverOf(const config::Config& c) {
  std::string s = c.Server;
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace qh

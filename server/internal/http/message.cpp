// What server.h declares of requests and answers, apart from the engine, so
// that the reader is built without it.
#include <algorithm>
#include <cctype>

#include "server/internal/http/server.h"

namespace qhd::http {

// Neither of two names that differ only in letter case sorts before the other, so "Host" and
// "host" count as equal. The casts matter because std::tolower is undefined for a negative char.
bool FoldLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

namespace {

// Walks the fields that match `name`, counting `i` down to zero. A missing name and an index past
// the last match both give an empty string, which is also what a field with an empty value gives;
// has_header tells these apart.
std::string valueAt(const Headers& h, std::string_view name, std::size_t i) {
  auto [first, last] = h.equal_range(name);
  for (auto it = first; it != last; ++it, --i)
    if (i == 0) return it->second;
  return "";
}

}  // namespace

bool Request::has_header(std::string_view name) const { return headers.contains(name); }
std::string Request::get_header_value(std::string_view name, std::size_t i) const {
  return valueAt(headers, name, i);
}
std::size_t Request::get_header_value_count(std::string_view name) const {
  return headers.count(name);
}
bool Request::has_param(const std::string& key) const { return params.contains(key); }
std::string Request::get_param_value(const std::string& key, std::size_t i) const {
  auto [first, last] = params.equal_range(key);
  for (auto it = first; it != last; ++it, --i)
    if (i == 0) return it->second;
  return "";
}

bool Response::has_header(std::string_view name) const { return headers.contains(name); }
std::string Response::get_header_value(std::string_view name, std::size_t i) const {
  return valueAt(headers, name, i);
}
// Removes every field of this name before adding the new one, so a second call replaces the value
// and does not repeat the header. set_content relies on this for Content-Type.
void Response::set_header(std::string_view name, std::string value) {
  headers.erase(headers.lower_bound(name), headers.upper_bound(name));
  headers.emplace(std::string(name), std::move(value));
}
void Response::set_content(std::string content, std::string_view type) {
  body = std::move(content);
  set_header("Content-Type", std::string(type));
}

}  // namespace qhd::http

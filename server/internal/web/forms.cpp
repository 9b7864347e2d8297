/*
 * Raw request text is cut at its separators first, and each piece at its first "=" after that. The
 * results are copies, so they outlive the views passed in.
 */
#include "server/internal/web/forms.h"

#include "common/text/text.h"

namespace qhd::web {

FormFields ParseForm(std::string_view text) {
  FormFields out;
  if (text.empty()) return out;
  // Cutting before decoding keeps an escaped separator inside its value: "k=a%3D%26b" stays one
  // pair, "k" with "a=&b".
  for (std::string_view pair : qh::text::Split(text, '&')) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(qh::text::PercentDecode(pair, true), "");
    else
      out.emplace_back(qh::text::PercentDecode(pair.substr(0, eq), true),
                       qh::text::PercentDecode(pair.substr(eq + 1), true));
  }
  return out;
}

std::string Field(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

std::vector<std::string> FieldValues(const FormFields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == name) out.push_back(v);
  return out;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  for (std::string_view part : qh::text::Split(header, ';')) {
    part = qh::text::TrimSpace(part);
    std::size_t eq = part.find('=');
    // The whole name must match, and a part without "=" is skipped. The value comes back as sent,
    // not percent-decoded.
    if (eq != std::string_view::npos && part.substr(0, eq) == name)
      return std::string(part.substr(eq + 1));
  }
  return "";
}

}  // namespace qhd::web

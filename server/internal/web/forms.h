#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What browsers send and are sent, apart from the server library: form
// fields, query values, cookies.
namespace qhd::web {

// Name and value pairs in the order they came; a name may repeat.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes a form body or a query string ("a=1&b=x+y%21"): "+" is a space and
// "%XX" a byte; a "%" without two hexadecimal digits stays as it is, and a
// pair without "=" has an empty value.
FormFields ParseForm(std::string_view text);

// The first value of `name`; empty when there is none.
std::string Field(const FormFields& fields, std::string_view name);

// Every value of `name`, in order.
std::vector<std::string> FieldValues(const FormFields& fields, std::string_view name);

// The value of the cookie `name` in a Cookie header; empty when it has none.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace qhd::web

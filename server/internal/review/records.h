#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/wire/wire.h"
#include "server/internal/store/store.h"

// The wire's records made from the store's rows.
namespace qhd::review {

// A stack with the handles its changes wait on (none: everyone).
qh::wire::Stack StackRecord(const store::Stack& s, std::vector<std::string> reviewers);
// A change in a listing: `revisions` its revisions, `paths` what they touch.
qh::wire::Change ChangeRecord(const store::Change& c, const std::vector<store::Revision>& revisions,
                              std::vector<std::string> paths);
qh::wire::ChangeInfo ChangeInfoRecord(const store::Change& c);
qh::wire::Revision RevisionRecord(const store::Revision& r);
qh::wire::Review ReviewRecord(const store::Review& r);
qh::wire::Note NoteRecord(const store::Note& n);
// A token in its owner's list; `current` is the identifier of the token the request came with.
qh::wire::TokenInfo TokenRecord(const store::Token& t, std::string_view current);

}  // namespace qhd::review

// Fills a new store for bench/store-scale in one transaction: CHANGES changes
// in stacks of ten, most of them merged or abandoned with bench's review at
// their head, and the newest few open; five of those wait on bench.
//
//   store_fill DATABASE CHANGES TOKEN COOKIE
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "server/internal/secret/secret.h"
#include "server/internal/store/store.h"

namespace store = qhd::store;

namespace {

constexpr int kPerStack = 10;
constexpr int kOpen = 20;      // the newest changes, open
constexpr int kWaiting = 5;    // of those, the ones bench has not reviewed
constexpr int kOwnStacks = 5;  // the newest stacks are bench's
constexpr int kRare = 500;     // the change titled apart from the rest
constexpr const char* kAt = "2026-01-01T00:00:00Z";

qh::Status fill(store::Tx& tx, int changes, const std::string& token, const std::string& cookie) {
  if (auto ok = tx.AddToken({fmt::format("tok_{}", qhd::secret::Digest(token)),
                             qhd::secret::Digest(token), "bench", "", kAt, 1, 0, false});
      !ok)
    return ok;
  if (auto ok = tx.AddToken({fmt::format("tok_{}", qhd::secret::Digest(token + "-ana")),
                             qhd::secret::Digest(token + "-ana"), "ana", "", kAt, 1, 0, false});
      !ok)
    return ok;
  if (auto ok = tx.AddSession(
          {qhd::secret::Digest(cookie), "bench", "csrf", 4102444800, kAt, "ses_bench", ""});
      !ok)
    return ok;
  const int stacks = (changes + kPerStack - 1) / kPerStack;
  for (int i = 0; i < changes; ++i) {
    const int s = i / kPerStack;
    const std::string stack = fmt::format("stk_{:012}", s);
    if (i % kPerStack == 0)
      if (auto ok = tx.AddStack({stack, fmt::format("Stack {}", s), "bench/scale", "main", "",
                                 s >= stacks - kOwnStacks ? "bench" : "ana", false, kAt});
          !ok)
        return ok;
    const std::string id = fmt::format("chg_{:012}", i);
    const int fromNewest = changes - 1 - i;
    const bool open = fromNewest < kOpen;
    const std::string state = open ? "open" : (i % 4 == 0 ? "abandoned" : "merged");
    const std::string author = open && fromNewest % 2 == 1 ? "bench" : "ana";
    // One title at both sizes with words no other holds: a search for a rare word.
    const std::string title = i == kRare ? std::string("Rework the lexer")
                                         : fmt::format("Tweak module {} for case {}", i % 97, i);
    if (auto pos =
            tx.AddChange({id, stack, 0, "", title, "Why it was tweaked.", state, author, kAt});
        !pos)
      return qh::Unexpected(pos.error());
    const std::string file = fmt::format("line one of {}\nline two\nline three\n", id);
    if (auto idx = tx.AddRevision({id + "_r1", id, 0, "Tweak", kAt, author},
                                  {{fmt::format("src/m{}.c", i % 97), file}});
        !idx)
      return qh::Unexpected(idx.error());
    // bench reviewed every change of ana's but the newest few open ones.
    const bool waits = open && author == "ana" && fromNewest < 2 * kWaiting;
    if (author == "ana" && !waits)
      if (auto ok = tx.AddReview({id + "_v", id, 1, "bench", "approve", "", kAt, {}}); !ok)
        return ok;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: store_fill DATABASE CHANGES TOKEN COOKIE\n", stderr);
    return 2;
  }
  store::SQLiteOptions o;
  o.path = argv[1];
  auto s = store::OpenSQLite(o);
  if (!s) {
    std::fprintf(stderr, "store_fill: %s\n", s.error().message.c_str());
    return 1;
  }
  const int changes = std::stoi(argv[2]);
  auto ok = (*s)->Transact([&](store::Tx& tx) { return fill(tx, changes, argv[3], argv[4]); });
  if (!ok) {
    std::fprintf(stderr, "store_fill: %s\n", ok.error().message.c_str());
    return 1;
  }
  return 0;
}

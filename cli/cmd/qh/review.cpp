/*
 * Lists the changes waiting on the user, prints a change's diff, records a review and resolves
 * notes. runReview picks the handler from the first word. The handlers that take words check them
 * before calling client(), so a usage error costs no request, and must() ends the run when a
 * request fails. Titles, ids, authors, paths and diff text from the service pass through ui::Clean
 * before any style is added.
 */
#include "cli/cmd/qh/review.h"

#include "cli/cmd/qh/auth.h"
#include "cli/cmd/qh/change.h"
#include "cli/cmd/qh/stack.h"
#include "cli/internal/api/calls.h"
#include "cli/internal/ui/ui.h"
#include "common/text/text.h"

namespace qh {
namespace {

// An absent revision means the change has not been read and gives "new". A revision of 0 is
// present, so with four revisions it gives "r0..r4", and a change read to its end gives a range
// such as "r3..r3".
std::string readState(const wire::PendingReview& p) {
  if (!p.ReviewedRevision) return ui::Yellow("new");
  return fmt::format("r{}..r{}", *p.ReviewedRevision, p.Revisions);
}

void printQueue(const std::vector<wire::PendingReview>& queue) {
  ui::Rows rows{{ui::Bold("ID"), ui::Bold("AUTHOR"), ui::Bold("STATE"), ui::Bold("TITLE")}};
  for (const auto& p : queue) {
    // The title is cut before it is cleaned, so the 42 counts raw bytes. The printed cell can be
    // wider, since a control character is spelled out as "^G" or the like.
    rows.push_back(
        {ui::Clean(p.ID), ui::Clean(p.Author), readState(p), ui::Clean(truncate(p.Title, 42))});
  }
  ui::Table(rows);
}

// Which range the answer covers; the service decides, whatever was asked.
std::string rangeLine(const wire::DiffScope& scope) {
  // Both conditions are needed: an incremental answer without a base has no range to name and
  // falls through to the whole change. A missing head is printed as r0.
  if (scope.Mode == wire::kScopeIncremental && scope.BaseRevision) {
    return fmt::format("Showing r{}..r{}, what landed since your last review", *scope.BaseRevision,
                       valueOr(scope.HeadRevision));
  }
  return "Showing the whole change";
}

// The line with the mark of its kind, styled by its kind.
std::string diffLine(const wire::DiffLine& l) {
  // Any kind other than these two, unknown ones included, is shown as context: two spaces for the
  // mark, and dimmed.
  bool added = l.Kind == wire::kLineAdded, removed = l.Kind == wire::kLineRemoved;
  std::string line = added ? "+ " : removed ? "- " : "  ";
  // Cleaning has to come before styling; the other way round it would spell out the style codes as
  // well.
  line += ui::Clean(l.Text);
  return added ? ui::Green(line) : removed ? ui::Red(line) : ui::Dim(line);
}

void printFile(const wire::DiffFile& f) {
  // The counts are the service's own figures, not a tally of the lines printed below.
  ui::Say("{}  {} {}", ui::Bold(ui::Clean(f.Path)), ui::Green(fmt::format("+{}", f.Added)),
          ui::Red(fmt::format("-{}", f.Removed)));
  for (const auto& l : f.Lines) ui::SayLine(diffLine(l));
  ui::Say("");
}

constexpr char kSubmitUsage[] =
    "usage: qh review submit <change-id> (--approve | --request-changes | --comment) "
    "[-m <text>] [--note <path>:<line>[:old]=<text>]...";
constexpr char kResolveUsage[] = "usage: qh review resolve <change-id> [<note-id>] [--reopen]";

// The one verdict the flags name, or the end of the run with the usage line.
std::string verdictOf(const Args& args) {
  // Each flag adds at most one entry, so repeating one is harmless while two different ones are
  // refused. The search starts at 1 because word 0 is the change id, even if it looks like a flag.
  std::vector<std::string> given;
  for (auto [flag, verdict] : {std::pair{"--approve", wire::kVerdictApprove},
                               {"--request-changes", wire::kVerdictRequestChanges},
                               {"--comment", wire::kVerdictComment}})
    if (hasSwitch(args, 1, flag)) given.emplace_back(verdict);
  // Fail does not return, which is what makes given[0] valid below when no flag was found.
  if (given.size() != 1) ui::Fail("{}", kSubmitUsage);
  return given[0];
}

// The newest revision's number, which the review is of; none when the
// change has no revision yet (the service then says why it cannot be reviewed).
std::optional<std::int64_t> headRevision(const wire::ChangeDetail& d) {
  // The whole list is scanned because its order is not relied on: indexes 2, 1 give 2, and so do
  // 1, 2.
  std::optional<std::int64_t> head;
  for (const auto& r : d.Revisions)
    if (!head || r.Index > *head) head = r.Index;
  return head;
}

void printOpenNotes(const wire::ChangeDetail& d) {
  // Gathers open notes across all the reviews into one table. A note without an id shows "-", so
  // its row still has three filled cells.
  ui::Rows rows;
  for (const auto& r : d.Reviews)
    for (const auto& n : r.Notes)
      if (!n.Resolved)
        rows.push_back({"  " + (n.ID.empty() ? "-" : ui::Clean(n.ID)),
                        fmt::format("{}:{}", ui::Clean(n.Path), n.Line),
                        ui::Clean(truncate(n.Body, 60))});
  if (rows.empty()) {
    ui::Say("No open notes on {}.", ui::Clean(d.Change.ID));
    return;
  }
  ui::Say("{}", ui::Bold(fmt::format("Open notes on {}", ui::Clean(d.Change.ID))));
  ui::Table(rows);
  ui::Say("");
  ui::Say("{}", ui::Dim("qh review resolve <change-id> <note-id> resolves one."));
}

}  // namespace

Result<wire::NoteRequest> ParseNote(std::string_view flag) {
  auto malformed = [&] {
    return Unexpected(
        Errorf("the note {} does not read as <path>:<line>[:old]=<text>", text::Quote(flag)));
  };
  for (size_t colon = flag.find(':'); colon != std::string_view::npos;
       colon = flag.find(':', colon + 1)) {
    size_t end = colon + 1;
    while (end < flag.size() && flag[end] >= '0' && flag[end] <= '9') ++end;
    if (end == colon + 1) continue;
    std::string_view digits = flag.substr(colon + 1, end - colon - 1);
    std::string side = wire::kSideNew;
    // Advancing by 4 steps over ":old" and stops on its "=", so the check below serves both forms.
    if (flag.substr(end).starts_with(":old=")) {
      side = wire::kSideOld;
      end += 4;
    }
    // Digits without "=" right after them may still belong to the path, so the search goes on.
    // "a.txt:3:new=hi" is passed over here, finds no digits after the next colon and ends as
    // malformed.
    if (end >= flag.size() || flag[end] != '=') continue;
    // Nine digits at most, so the largest line is 999999999 and std::stoll cannot overflow and
    // throw. From here on a failure is final; later colons are not tried.
    if (colon == 0 || digits.size() > 9) return malformed();
    wire::NoteRequest note{std::string(flag.substr(0, colon)), std::stoll(std::string(digits)),
                           side, std::string(flag.substr(end + 1))};
    // The digits hold no sign, so a value below 1 can only be zero, written "0" or "000".
    if (note.Line < 1)
      return Unexpected(Errorf("the note {} is on line 0; lines count from 1", text::Quote(flag)));
    if (note.Body.empty()) return Unexpected(Errorf("the note {} has no text", text::Quote(flag)));
    return note;
  }
  return malformed();
}

std::int64_t valueOr(const std::optional<std::int64_t>& v) { return v.value_or(0); }

void runReview(const Args& args) {
  // submit and resolve came after the usage line was fixed; the manual names them.
  subcommand(args,
             {{"list", reviewList},
              {"show", reviewShow},
              {"submit", reviewSubmit},
              {"resolve", reviewResolve}},
             "usage: qh review <list|show>");
}

void reviewList(const Args&) {
  SignedIn s = client();
  const auto queue = must(s.client.PendingReviews());
  if (queue.empty()) {
    ui::Say("{} Nothing is waiting on you.", ui::Green("ok"));
    return;
  }
  printQueue(queue);
  ui::Say("");
  ui::Say("{}", ui::Dim(fmt::format("qh review show <id> reads the diff. {}",
                                    wire::OpenChangesURL(serverOf(s.config)))));
}

void reviewShow(const Args& args) {
  if (args.empty()) ui::Fail("usage: qh review show <change-id> [--full]");
  // The first word is always the change id, even when it reads "--full".
  std::string scope = hasSwitch(args, 1, "--full") ? "" : wire::kScopeIncremental;
  SignedIn s = client();
  const auto detail = must(s.client.Change(args[0], scope));
  const wire::ChangeInfo& c = detail.Change;

  ui::Say("{}", ui::Bold(ui::Clean(c.Title)));
  ui::Say("{}", ui::Dim(ui::Clean(fmt::format("{}  by {}", c.ID, c.Author))));
  ui::Say("{}", ui::Dim(rangeLine(detail.Scope)));
  ui::Say("");
  // Tested after the heading and range line are out, and with "--full" too: an empty file list is
  // all that decides it.
  if (detail.Files.empty()) {
    ui::Say("Nothing new. You have seen every line at the current head.");
    return;
  }
  for (const auto& f : detail.Files) printFile(f);
  ui::Say("{}", ui::Dim(fmt::format("Leave notes and a verdict at {}",
                                    wire::ChangeURL(serverOf(s.config), ui::Clean(c.ID)))));
}

void reviewSubmit(const Args& args) {
  if (args.empty()) ui::Fail("{}", kSubmitUsage);
  // The verdict and the notes are checked in full before client() is called, so a malformed note
  // cannot leave a half-sent review. scanFlags writes the message straight into request.Body.
  wire::ReviewRequest request{verdictOf(args), "", {}, std::nullopt};
  scanFlags(args, 1, {{"-m", &request.Body}});
  for (const auto& flag : flagValues(args, 1, "--note"))
    request.Notes.push_back(must(ParseNote(flag)));

  SignedIn s = client();
  // The head as seen now: a revision pushed after this is not reviewed unseen.
  const auto detail = must(s.client.Change(args[0], ""));
  request.Revision = headRevision(detail);
  const wire::Review review = must(s.client.SubmitReview(args[0], request));
  const std::string id = ui::Clean(detail.Change.ID);
  // The verdict and the note count come from the service's answer; the revision is the one that
  // was sent.
  ui::Say("{} Reviewed r{} of {}: {}, {}.", ui::Green("ok"), valueOr(request.Revision), id,
          verdictWord(review.Verdict), plural(std::int64_t(review.Notes.size()), "note"));
  ui::Say("{}", ui::Blue(wire::ChangeURL(serverOf(s.config), id)));
}

void reviewResolve(const Args& args) {
  if (args.empty()) ui::Fail("{}", kResolveUsage);
  const bool reopen = hasSwitch(args, 1, "--reopen");
  // The note id is taken from the second word only. "<change-id> --reopen <note-id>" therefore has
  // no note id and ends with the usage line below.
  const std::string noteID = args.size() > 1 && args[1] != "--reopen" ? args[1] : "";
  if (noteID.empty() && reopen) ui::Fail("{}", kResolveUsage);

  SignedIn s = client();
  if (noteID.empty()) {
    printOpenNotes(must(s.client.Change(args[0], "")));
    return;
  }
  const wire::Note note = must(s.client.ResolveNote(args[0], noteID, !reopen));
  // The word follows the state the service returned, not the flag that was given.
  ui::Say("{} {} {} on {}:{}.", ui::Green("ok"), note.Resolved ? "Resolved" : "Reopened",
          ui::Clean(noteID), ui::Clean(note.Path), note.Line);
}

}  // namespace qh

#pragma once
// The one road to every writer of the doctor's work: the paste and the extension's page writes, and the
// link of a report to its page. Each write compares the work's owner with what is in front right before
// it is made; when anything moved, nothing is written and the caller keeps the work on its card.
// Nothing in app/ outside this module calls the writers themselves.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/owner/work_owner.h"
#include "core/service/api.h"
#include "core/service/report_write.h"
#include "core/storage/config.h"
#include "desktop/paste.h"
#include "desktop/route.h"
#include "shell/app.h"
#include "web-bridge/server.h"

namespace tavorin::gate {

// Where the gate reads the open consultation; the flow's tests give their own. Any thread.
using ConsultationReader = std::function<std::optional<std::string>(const shell::AppHandle&)>;
void set_consultation_reader(ConsultationReader reader);

// Any thread, quick: the account, the open consultation and the exam shown now, with what names them;
// no destination.
[[nodiscard]] WorkOwner owner_now(const shell::AppHandle& app);
// Any thread, quick: the same with the window in front fixed as its destination, for the press that
// says where the text goes; its page follows with fix_page.
[[nodiscard]] WorkOwner at_press(const shell::AppHandle& app);
// Blocking (the bridge's answer): the focused browser's page fixed into the destination, read only
// while the destination's window is still in front; left unknown otherwise.
void fix_page(WorkOwner& owner);
// Blocking: the practice system's context of the page fixed, read once, right after fix_page; a text
// for its titled fields goes only where that context still shows.
void fix_practice_context(WorkOwner& owner);
// Blocking: the window and the page in front now, as the destination.
void fix_destination(WorkOwner& owner);
// Any thread, quick: whether the account, consultation or exam of `owner` moved since its act.
[[nodiscard]] Moved moved(const shell::AppHandle& app, const WorkOwner& owner);
// Blocking: the same, and whether its destination's window and page are still in front.
[[nodiscard]] Moved moved_in_front(const shell::AppHandle& app, const WorkOwner& owner);

struct Written {
    paste::InsertReport report;
    // Anything but Nothing: nothing was written, or (MaybeInOther...) it may be in another page or window.
    Moved moved = Moved::Nothing;
};

// Blocking: the insertion route into the owner's destination, after the owner was compared.
[[nodiscard]] Written insert(const shell::AppHandle& app, const WorkOwner& owner,
                             const desktop::InsertPayload& payload);

struct TakeWritten {
    std::optional<desktop::TakeInsert> take;  // none: not in the page
    bool uncertain = false;                   // the extension may have written it: never paste it again
    Moved moved = Moved::Nothing;
};
// Blocking: a live take written at the caret of the owner's page, after the owner was compared. No
// insertion record, by design: a take the extension wrote goes to the take saver; the caller records
// only a write the extension may have done (PastedUnconfirmed).
[[nodiscard]] TakeWritten insert_live_take(const shell::AppHandle& app, const WorkOwner& owner,
                                           std::string_view markdown, const desktop::BrowserCaret& caret,
                                           int before, int after);

// The practice system's sections, one at a time, each only while the owner is in front and the page
// still shows the practice system's `context`: a patient switched meanwhile never receives the rest of
// another patient's report.
struct SectionsWritten {
    std::vector<bridge::SectionWrite> results;
    std::vector<std::string> not_reached;  // titles left out because the owner or the page moved
};
// Blocking.
[[nodiscard]] SectionsWritten write_sections(const shell::AppHandle& app, const WorkOwner& owner,
                                             bridge::BridgeServer& server,
                                             const std::vector<AxenitaSection>& sections,
                                             const std::string& context);

// In the background: the report linked to the page `written` went into, only when that write was
// verified on the owner's own page and the owner has not moved since. Blocking: the token is unsealed first.
void link_written_page(const shell::AppHandle& app, const WorkOwner& owner, const std::string& report_id,
                       const paste::InsertReport& written);

// ---- the service's writes into consultations
// Any thread, quick: the writes of `owner`'s work into `report_id` with `client`, only while `client`
// signs in the account of the owner's act and the report is the consultation open at the act (any
// report of the work's own where none was open). Refused: an error, logged, and nothing can be written.
[[nodiscard]] std::expected<api::ReportWrite, api::ApiError> report_write(const WorkOwner& owner,
                                                                          const api::ApiClient& client,
                                                                          std::string report_id);
// The same for a report the work makes itself, under a new id: only the account is compared.
[[nodiscard]] std::expected<api::ReportWrite, api::ApiError> new_report_write(const WorkOwner& owner,
                                                                              const api::ApiClient& client);

// ---- the page links of takes and exams
// Any thread, quick: the account signed in now is the one of `owner`'s act.
[[nodiscard]] bool same_account(const WorkOwner& owner);

// What a page link is for: the page a take was dictated on, or the page of an exam.
enum class LinkOf { Take, Exam };
// Blocking: `report_id` linked to `page` with `client`, only while `client`'s account is the one of
// `owner`'s act and, for an exam, while the exam shown then is still shown and `page` is its page (the
// announced one, when it came with one). Refused: an error, and nothing is sent.
[[nodiscard]] std::expected<void, api::ApiError> link_page(const shell::AppHandle& app,
                                                           const WorkOwner& owner,
                                                           const api::ApiClient& client,
                                                           const std::string& report_id,
                                                           const std::string& page, LinkOf of);
// The exam's link in the background, with the client of the account signed in then; a refusal or a
// failure only warns. Any thread.
void link_exam_page_later(const shell::AppHandle& app, WorkOwner owner, std::string report_id,
                          std::string page);

#ifdef TAVORIN_DEBUG_FILLS
// The developers' fills of test forms write no doctor's work: they take the writers' key as it is.
[[nodiscard]] const WriteKey& developer_fills_key();
#endif

}  // namespace tavorin::gate

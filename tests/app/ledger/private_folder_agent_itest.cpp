// The doctor's state folder left open to another account of the machine (an earlier run under umask 002
// with a shared group), attacked by that account (a child of the test as uid 65534) before the real
// agent starts: nothing it planted is offered on a card or sent with her bearer, the log cannot be read
// by it nor sent into one of her files, and a folder it swapped for a link is not used at all.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/owner/gate.h"
#include "app/support/agent_windows.h"
#include "app/support/template_agent.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/ledger.h"
#include "support/other_user.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

struct stat lstat_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// An item's bytes as an earlier run writes them: the record's line, then the audio.
std::string item_bytes(Json record, std::string_view audio) {
    return ledger::encode(ledger::Item{"x", std::move(record), std::string(audio)});
}

Json upload_record(const std::string& account, std::string_view report, std::string_view transcript) {
    return {{"kind", "upload"},
            {"account", account},
            {"reportId", report},
            {"take",
             {{"id", fmt::format("prise-{}", report)},
              {"createdAt", ""},
              {"startedAt", ""},
              {"durationMs", 1000}}},
            {"transcript", transcript},
            {"language", "fr"}};
}

Json text_record(std::string_view text) {
    return {{"kind", "text"}, {"step", "transcribed"}, {"message", ""},
            {"text", text},   {"reportId", nullptr},   {"owner", nullptr}};
}

class PrivateFolder : public test::TemplateAgentTest {
  protected:
    void SetUp() override {
        TemplateAgentTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "only root can be another user here";
        }
        state_ = files::state_dir().value();
        dir_ = ledger::default_dir().value();
        std::filesystem::remove_all(dir_);
        // The way down to the state folder, open to others as a home may be on a shared machine.
        for (auto at = state_.parent_path(); at != at.root_path(); at = at.parent_path()) {
            struct stat info = lstat_of(at);
            ::chmod(at.c_str(), (info.st_mode & 07777) | 0011);
        }
    }
    void TearDown() override {
        if (agent_) {
            ::kill(agent_->pid(), SIGTERM);
            (void)agent_->wait_exit(30s);  // ended or killed by its owner below
            agent_.reset();
        }
        std::filesystem::remove_all(dir_);
    }

    // The folder left writable by the other account's group, as an earlier run under umask 002 leaves it.
    void open_to_the_group(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), 0, test::other_uid), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    }

    // Runs `body` as the other account; its exit code.
    int as_other_user(const std::function<int()>& body) {
        std::optional<test::ChildProcess> child = test::ChildProcess::run(true, body);
        if (!child) {
            ADD_FAILURE() << "the other account could not be taken";
            return -1;
        }
        return child->wait(10s).value_or(-1);
    }

    std::filesystem::path state_;
    std::filesystem::path dir_;
};

}  // namespace

// Another account plants a text, an upload for the doctor's account and a link to an item outside the
// folder: none is offered nor sent, each is left where it is and counted once on the widget, while the
// doctor's own text and upload beside them come back and go as ever.
TEST_F(PrivateFolder, WorkPlantedByAnotherAccountIsNeitherOfferedNorSent) {
    ASSERT_NO_FATAL_FAILURE(open_to_the_group(state_));
    ASSERT_NO_FATAL_FAILURE(open_to_the_group(dir_));
    const std::string account = config::account_of(config::load_sealed()).value();
    // The doctor's own, written as the agent writes them.
    const std::string own_text = ledger::new_item_id();
    const std::string own_upload = "upload-" + ledger::new_item_id();
    ASSERT_TRUE(files::write_atomic(dir_ / (own_text + ".item"),
                                    item_bytes(text_record("Texte de la doctoresse"), "")));
    ASSERT_TRUE(files::write_atomic(
        dir_ / (own_upload + ".item"),
        item_bytes(upload_record(account, "rapport-propre", "Dictée de la doctoresse"), "RIFF-propre")));
    const auto outside = std::filesystem::path(std::getenv("HOME")) / "ailleurs.item";
    ASSERT_TRUE(files::write_atomic(outside, item_bytes(text_record("Texte hors du dossier"), "")));

    // The other account's, made before the fork: the child only calls the system.
    struct Planted {
        std::string path, bytes;
    };
    const std::vector<Planted> planted = {
        {(dir_ / "000000000000001-plante00.item").string(), item_bytes(text_record("Texte planté"), "")},
        {(dir_ / "upload-000000000000002-plante00.item").string(),
         item_bytes(upload_record(account, "rapport-plante", "Transcription plantée"), "RIFF-plante")},
    };
    const std::string link = (dir_ / "000000000000003-lien0000.item").string();
    const std::string target = outside.string();
    ASSERT_EQ(as_other_user([&] {
                  for (const Planted& file : planted) {
                      int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                      if (fd < 0 || ::write(fd, file.bytes.data(), file.bytes.size()) !=
                                        static_cast<ssize_t>(file.bytes.size())) {
                          return 1;
                      }
                      ::close(fd);
                  }
                  return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : 2;
              }),
              0);

    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    EXPECT_TRUE(logged("unfinished work: 3 file(s) ignored, said on the widget", 60s)) << test::agent_log();
    EXPECT_TRUE(logged("unfinished work offered again: text " + own_text, 30s)) << test::agent_log();
    EXPECT_FALSE(logged("offered again: text 000000000000001-plante00", 0ms));
    EXPECT_FALSE(logged("offered again: text 000000000000003-lien0000", 0ms));
    EXPECT_TRUE(logged("000000000000001-plante00.item ignored, left where it is: owned by another user", 0ms))
        << test::agent_log();
    EXPECT_TRUE(logged("000000000000003-lien0000.item ignored, left where it is: a symbolic link", 0ms));

    // The card on the widget: the count, with nothing to copy, insert or send again.
    std::optional<test::Shown> card;
    ASSERT_TRUE(test::eventually(
        [&] { return (card = test::drawn_card(x_.display(), agent_->pid())).has_value(); }, 60s))
        << test::agent_log();
    std::this_thread::sleep_for(1s);  // its buttons drawn
    test::Screenshot shot(x_.display(), *card);
    std::cout << "card: " << shot.save("ignored-card.png") << "\n";
    test::CardButtons buttons = test::card_buttons(shot);
    EXPECT_FALSE(buttons.copy || buttons.insert || buttons.retry) << "a planted item on the card";

    // The refresh loop's passes, 15 s apart: the doctor's upload goes, the planted one never.
    auto transcripts = [&] {
        std::vector<std::string> sent;
        for (const auto& request : service_.requests_for("setReportAudio")) {
            sent.push_back(request.json()["audio"]["transcript"].get<std::string>());
        }
        return sent;
    };
    EXPECT_TRUE(test::eventually([&] { return !transcripts().empty(); }, 40s)) << test::agent_log();
    std::this_thread::sleep_for(2s);
    for (const std::string& sent : transcripts()) {
        EXPECT_EQ(sent, "Dictée de la doctoresse");
    }

    // The folders are hers again; what was planted is where it was.
    EXPECT_EQ(lstat_of(dir_).st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(state_).st_mode & 07777, 0700u);
    for (const Planted& file : planted) {
        EXPECT_TRUE(std::filesystem::exists(file.path)) << file.path;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    std::string log = test::agent_log().substr(log_start_);
    std::size_t said = 0;
    for (std::size_t at = log.find("said on the widget"); at != std::string::npos;
         at = log.find("said on the widget", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << "counted once, not at every pass";
}

// The other account swaps agent.log for a link to one of the doctor's files: the agent never appends its
// log there, sets the link aside, and the log it begins is hers alone, unreadable to the other account.
TEST_F(PrivateFolder, TheLogCannotBeSwappedNorRead) {
    const auto logs = state_ / "Logs";
    ASSERT_NO_FATAL_FAILURE(open_to_the_group(state_));
    ASSERT_NO_FATAL_FAILURE(open_to_the_group(logs));
    const auto notes = std::filesystem::path(std::getenv("HOME")) / "notes.txt";
    const std::string before = "Notes de la doctoresse\n";
    ASSERT_TRUE(files::write_atomic(notes, before));
    const std::string log = (logs / "agent.log").string();
    const std::string aside = (logs / "agent.log.planted").string();
    const std::string target = notes.string();
    ASSERT_EQ(as_other_user([&] {
                  // The doctor's log moved out of the way (the folder is the group's), a link in its place.
                  if (::rename(log.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
                      return 1;
                  }
                  return ::symlink(target.c_str(), log.c_str()) == 0 ? 0 : 2;
              }),
              0);
    log_start_ = 0;
    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));

    EXPECT_EQ(files::read(notes), before) << "the log went into the doctor's file";
    struct stat info = lstat_of(log);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(std::filesystem::is_symlink(logs / "agent.log.refused")) << "set aside, not followed";
    EXPECT_EQ(lstat_of(logs).st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(state_).st_mode & 07777, 0700u);
    EXPECT_EQ(as_other_user([&] {
                  int fd = ::open(log.c_str(), O_RDONLY);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0)
        << "the other account reads the log";
}

// The other account puts a link to a folder of its own in place of the doctor's state folder: the agent
// writes nothing there (no log, no unfinished work) and says so on the widget.
TEST_F(PrivateFolder, AStateFolderSwappedForALinkIsNotUsed) {
    const auto theirs = std::filesystem::path("/tmp") / fmt::format("tavorin-theirs-{}", ::getpid());
    std::filesystem::remove_all(theirs);
    const std::string theirs_path = theirs.string();
    const std::string state_path = state_.string();
    const std::string aside = state_.string() + ".before";
    ASSERT_NO_FATAL_FAILURE(open_to_the_group(state_.parent_path()));
    ASSERT_EQ(as_other_user([&] {
                  if (::mkdir(theirs_path.c_str(), 0777) != 0 || ::chmod(theirs_path.c_str(), 0777) != 0) {
                      return 1;
                  }
                  if (::rename(state_path.c_str(), aside.c_str()) != 0) {
                      return 2;
                  }
                  return ::symlink(theirs_path.c_str(), state_path.c_str()) == 0 ? 0 : 3;
              }),
              0);
    // Without its log, the agent is seen on the screen only.
    auto agent = std::make_unique<test::RunningAgent>();
    std::optional<test::Shown> card;
    bool shown = test::eventually(
        [&] { return (card = test::drawn_card(x_.display(), agent->pid())).has_value(); }, 90s);
    std::this_thread::sleep_for(2s);
    if (shown) {
        std::cout << "card: " << test::Screenshot(x_.display(), *card).save("refused-state-folder.png")
                  << "\n";
    }
    EXPECT_TRUE(shown) << "no card said that the folder is not used";
    EXPECT_TRUE(std::filesystem::is_empty(theirs)) << "the agent wrote into the other account's folder";
    EXPECT_TRUE(std::filesystem::is_symlink(state_));
    agent.reset();
    // The session's folder back for the tests after this one.
    std::filesystem::remove(state_);
    std::filesystem::rename(aside, state_);
    std::filesystem::remove_all(theirs);
}

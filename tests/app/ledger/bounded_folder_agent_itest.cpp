// What a program of the doctor's own leaves in her folder of unfinished work, met by the real agent: a
// FIFO, a sparse item that announces 1 GiB, a link to an item outside the folder, a cut item. None holds
// the start, none is read past its bounds, none is offered; the refresh loop's passes read nothing that
// did not change, and the recordings offered at once hold a bounded share of memory.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/support/agent_windows.h"
#include "app/support/template_agent.h"
#include "core/storage/files.h"
#include "core/storage/ledger.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

// A number of /proc/<pid>/<file> after `key`; none when it is not there.
std::optional<std::uint64_t> proc_value(pid_t pid, std::string_view file, std::string_view key) {
    std::istringstream in(files::read(fmt::format("/proc/{}/{}", pid, file)).value_or(""));
    for (std::string word; in >> word;) {
        if (word == key) {
            std::uint64_t value = 0;
            in >> value;
            return value;
        }
    }
    return std::nullopt;
}

// An item's file as an earlier run writes it, its audio `audio_bytes` long: written, or a hole.
void write_item(const std::filesystem::path& path, Json record, std::uint64_t audio_bytes, bool hole) {
    record["audioBytes"] = audio_bytes;
    std::string head = json::compact(record) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    if (hole) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + audio_bytes)), 0);
    } else {
        std::string audio(static_cast<std::size_t>(audio_bytes), 'a');
        EXPECT_EQ(::write(fd, audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
    }
    ::close(fd);
}

Json recording_record(int n) {
    return {
        {"kind", "recording"},
        {"step", "stopped"},
        {"reportId", fmt::format("rapport-{}", n)},
        {"take",
         {{"id", fmt::format("prise-{}", n)}, {"createdAt", ""}, {"startedAt", ""}, {"durationMs", 300000}}},
        {"storagePath", nullptr},
        {"recordMs", 300000},
        {"mode", {{"id", "dictation"}, {"kind", "dictation"}}},
        {"owner", {{"account", nullptr}, {"consultation", nullptr}, {"label", ""}}}};
}

class BoundedFolder : public test::TemplateAgentTest {
  protected:
    void SetUp() override {
        TemplateAgentTest::SetUp();
        dir_ = ledger::default_dir().value();
        std::filesystem::remove_all(dir_);
        ASSERT_TRUE(files::ensure_private_dir(dir_));
    }
    void TearDown() override {
        if (agent_) {
            ::kill(agent_->pid(), SIGTERM);
            (void)agent_->wait_exit(30s);  // ended or killed by its owner below
            agent_.reset();
        }
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    test::XProbe probe_;
};

}  // namespace

// A FIFO, a sparse item announcing 1 GiB, a link to an item outside the folder, a cut item: the widget
// shows and says they are left aside, the doctor's own text comes back, nothing was read past its
// bounds; and while the agent is idle its passes over the folder read none of it again.
TEST_F(BoundedFolder, WhatAProgramOfTheDoctorsOwnLeavesIsReadWithinBounds) {
    ASSERT_EQ(::mkfifo((dir_ / "000000000000001-fifo0000.item").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(write_item(dir_ / "000000000000002-creux000.item", recording_record(2),
                                       std::uint64_t{1} << 30, true));
    const auto outside = std::filesystem::path(std::getenv("HOME")) / "ailleurs.item";
    ASSERT_NO_FATAL_FAILURE(
        write_item(outside, {{"kind", "text"}, {"text", "Texte hors du dossier"}}, 0, false));
    std::filesystem::create_symlink(outside, dir_ / "000000000000003-lien0000.item");
    Json cut = recording_record(4);
    cut["audioBytes"] = 5000;
    ASSERT_TRUE(files::write_atomic(dir_ / "000000000000004-coupe000.item", json::compact(cut) + "\nRIFF"));
    const std::string own = ledger::new_item_id();
    ASSERT_NO_FATAL_FAILURE(write_item(dir_ / (own + ".item"),
                                       {{"kind", "text"},
                                        {"step", "transcribed"},
                                        {"message", ""},
                                        {"text", "Texte de la doctoresse"},
                                        {"reportId", nullptr},
                                        {"owner", nullptr}},
                                       0, false));
    // Kept uploads of another account: listed at every pass, never sent from here.
    for (int i = 0; i < 40; ++i) {
        ASSERT_NO_FATAL_FAILURE(write_item(
            dir_ / fmt::format("upload-{}.item", ledger::new_item_id()),
            {{"kind", "upload"}, {"account", "autre|compte"}, {"reportId", "r"}}, 1'000'000, false));
    }

    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    EXPECT_TRUE(logged("unfinished work: 4 file(s) ignored, said on the widget", 60s)) << test::agent_log();
    EXPECT_TRUE(logged("unfinished work offered again: text " + own, 30s)) << test::agent_log();
    EXPECT_TRUE(
        logged("000000000000002-creux000.item ignored, left where it is: larger than its limit", 0ms));
    EXPECT_TRUE(logged("000000000000003-lien0000.item ignored, left where it is: a symbolic link", 0ms));
    EXPECT_TRUE(logged("000000000000001-fifo0000.item ignored, left where it is: not a regular file", 0ms));
    EXPECT_TRUE(
        logged("000000000000004-coupe000.item ignored, left where it is: shorter than its record", 0ms));
    EXPECT_FALSE(logged("offered again: recording 000000000000002", 0ms));
    std::optional<std::uint64_t> peak = proc_value(agent_->pid(), "status", "VmHWM:");
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, std::uint64_t{900} << 10) << "kB at the peak: the sparse item was read";
    EXPECT_TRUE(
        test::eventually([&] { return test::drawn_card(x_.display(), agent_->pid()).has_value(); }, 30s));

    // Past the first pass of the refresh loop (15 s after the start), a whole pass more: what the
    // folder holds is not read again.
    std::this_thread::sleep_for(5s);
    std::optional<std::uint64_t> before = proc_value(agent_->pid(), "io", "rchar:");
    std::this_thread::sleep_for(17s);
    std::optional<std::uint64_t> after = proc_value(agent_->pid(), "io", "rchar:");
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, std::uint64_t{2} << 20)
        << "bytes read by an idle agent in a pass over an unchanged folder";
    EXPECT_TRUE(std::filesystem::exists(dir_ / "000000000000002-creux000.item")) << "left where it is";
}

// Ten recordings of 10 MB left by an earlier run: the cards offered at once hold 64 MiB of them, the
// others wait on disk; one done with, the next is offered.
TEST_F(BoundedFolder, TheRecordingsOfferedAtOnceHoldABoundedShareOfMemory) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            write_item(dir_ / (ledger::new_item_id() + ".item"), recording_record(i), 10'000'000, false));
    }
    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    EXPECT_TRUE(logged("unfinished work: 6 item(s) offered again", 60s)) << test::agent_log();
    EXPECT_TRUE(logged("unfinished work: 4 recording(s) wait on disk until those offered are done with", 5s))
        << test::agent_log();

    // « Fermer » on the first card: its recording is done with, and the next comes from the disk.
    std::optional<test::Shown> card;
    test::CardButtons buttons;
    ASSERT_TRUE(test::eventually(
        [&] {
            card = test::drawn_card(x_.display(), agent_->pid());
            return card &&
                   (buttons = test::card_buttons(test::Screenshot(x_.display(), *card))).close.has_value();
        },
        60s))
        << test::agent_log();
    test::click(probe_, *card, *buttons.close);
    EXPECT_TRUE(logged("unfinished work: 1 item(s) offered again", 30s)) << test::agent_log();
}

// The named items the refresh loop sends again: listed at every pass by their records alone, each one's
// bytes read only inside its send, and never the bytes of an item written again or gone since the pass
// listed it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/ledger/ledger.h"
#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;
using json::Json;

TEST(NamedItems, AreListedByTheirRecordsAndEachOnesBytesReadForItsSendAlone) {
    test::TempHome home;
    ledger::set_limits({});
    const Json mine = {{"kind", "upload"}, {"account", "docteur"}, {"reportId", "r1"}};
    ASSERT_TRUE(ledger::put_named("upload-mine", mine, "RIFF-mine"));
    ASSERT_TRUE(ledger::put_named("upload-other", {{"kind", "upload"}, {"account", "autre"}}, "RIFF-other"));
    ASSERT_TRUE(ledger::put_named("take-mine", {{"kind", "take"}, {"owner", {{"account", "docteur"}}}}));

    std::vector<ledger::Listed> listed = ledger::named_for_account("upload", "docteur");
    ASSERT_EQ(listed, (std::vector<ledger::Listed>{{"upload-mine", mine, 9}}));
    EXPECT_EQ(ledger::named_for_account("upload", std::nullopt), std::vector<ledger::Listed>{})
        << "signed out: nobody's";
    EXPECT_EQ(ledger::named_audio(listed[0]), "RIFF-mine");

    struct Case {
        std::string_view name;
        void (*since)();
    };
    const Case cases[] = {
        {"written again since it was listed",
         [] {
             ASSERT_TRUE(ledger::put_named("upload-mine",
                                           {{"kind", "upload"}, {"account", "docteur"}, {"reportId", "r2"}},
                                           "RIFF-again"));
         }},
        {"its last write confirmed since", [] { ledger::remove_named("upload-mine"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ledger::put_named("upload-mine", mine, "RIFF-mine"));
        std::vector<ledger::Listed> pass = ledger::named_for_account("upload", "docteur");
        ASSERT_EQ(pass.size(), 1u);
        c.since();
        EXPECT_EQ(ledger::named_audio(pass[0]), std::nullopt) << "the pass's send sends nothing";
    }
    ledger::remove_named("upload-mine");
    ledger::set_limits({});
}

// The card of the files left aside: how many, then why, each reason counted in the order first met.
TEST(IgnoredFiles, TheCardCountsThemByWhy) {
    const std::vector<ledger::Ignored> ignored = {
        {"a.item", files::Refusal::other_owner},
        {"b.item", files::Refusal::symbolic_link},
        {"c.item", files::Refusal::other_owner},
        {"d.item", ledger::Damage::cut},
        {"e.item", files::Refusal::too_large},
        {"f.item", std::make_error_code(std::errc::permission_denied)},
    };
    EXPECT_EQ(ledger::ignored_notice(ignored),
              "6 élément(s) ignoré(s) : d'un autre utilisateur (2), lien (1), abîmé (1), trop grand (1), "
              "illisible (1). Laissés dans le dossier du travail non terminé, jamais offerts ni envoyés.");
}

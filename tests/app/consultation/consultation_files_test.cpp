// A batch of files read and checked: types by name alone, the size limit to the byte on sparse files,
// one message per batch with the first error alone, and the display form of a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/consultation/consultation.h"
#include "core/service/consultation_records.h"
#include "support/eventually.h"

using namespace tavorin;

namespace {

class Folder {
  public:
    Folder() {
        char pattern[] = "/tmp/tavorin-files-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~Folder() { std::filesystem::remove_all(root_); }
    std::filesystem::path file(const std::string& name, const std::string& bytes = "x") const {
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        return root_ / name;
    }
    // Holes only: the size without the disk.
    std::filesystem::path sparse(const std::string& name, std::uintmax_t size) const {
        std::ofstream(root_ / name).close();
        std::filesystem::resize_file(root_ / name, size);
        return root_ / name;
    }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

struct Attached {
    std::string name;
    std::string mime_type;
    std::size_t size;
};

std::string run(const std::vector<std::filesystem::path>& paths, std::vector<Attached>& attached) {
    return consultation::read_batch(paths,
                                    [&](const std::string& name, const std::string& mime, std::string bytes) {
                                        attached.push_back({name, mime, bytes.size()});
                                        return true;
                                    });
}

}  // namespace

TEST(FileBatch, TypesByNameAlone) {
    Folder folder;
    struct Case {
        const char* name;
        const char* mime;  // null: refused
    };
    const Case cases[] = {
        {"Lettre.PDF", "application/pdf"},
        {"photo.heif", "image/heic"},
        {"photo.HEIC", "image/heic"},
        {"scan.jpeg", "image/jpeg"},
        {"cr.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"cr.odt", "application/vnd.oasis.opendocument.text"},
        {"schema.webp", "image/webp"},
        {"ancien.doc", nullptr},
        {"archive.tar.gz", nullptr},
        {"sans-point", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attached> attached;
        std::string message = run({folder.file(c.name)}, attached);
        if (c.mime) {
            ASSERT_EQ(attached.size(), 1u);
            EXPECT_EQ(attached[0].mime_type, c.mime);
            EXPECT_EQ(attached[0].name, c.name);
        } else {
            EXPECT_TRUE(attached.empty());
            EXPECT_EQ(message, fmt::format("« {} » : type non lu (PDF, Word, ODT, images)", c.name));
        }
    }
    // A refused type is never opened: a missing file of that type gives the type's message.
    std::vector<Attached> attached;
    EXPECT_EQ(run({folder.root() / "absent.doc"}, attached),
              "« absent.doc » : type non lu (PDF, Word, ODT, images)");
}

TEST(FileBatch, SizeLimitToTheByteAndOneMessagePerBatch) {
    Folder folder;
    auto at_limit = folder.sparse("limite.pdf", consultation::kFileLimit);
    auto past_limit = folder.sparse("trop grand.pdf", consultation::kFileLimit + 1);
    auto empty = folder.file("vide.png", "");
    auto other = folder.file("autre.jpg");

    struct Case {
        const char* name;
        std::vector<std::filesystem::path> paths;
        std::vector<std::size_t> sizes;  // of the attached files, in order
        std::string message;
    };
    const Case cases[] = {
        {"exactly the limit", {at_limit}, {consultation::kFileLimit}, "« limite.pdf » ajouté · lecture…"},
        {"one byte more", {past_limit}, {}, "« trop grand.pdf » : plus de 50 Mo"},
        {"an empty file is sent", {empty}, {0}, "« vide.png » ajouté · lecture…"},
        {"two accepted", {empty, other}, {0, 1}, "2 fichiers ajoutés · lecture…"},
        {"the files around a refused one still go; the first error alone is shown",
         {other, past_limit, folder.file("x.doc"), empty},
         {1, 0},
         "« trop grand.pdf » : plus de 50 Mo"},
        {"a file that cannot be read", {folder.root() / "disparu.pdf"}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Attached> attached;
        std::string message = run(c.paths, attached);
        std::vector<std::size_t> sizes;
        for (const Attached& a : attached) {
            sizes.push_back(a.size);
        }
        EXPECT_EQ(sizes, c.sizes);
        if (c.message.empty()) {
            EXPECT_TRUE(message.starts_with("« disparu.pdf » : ")) << message;
            EXPECT_GT(message.size(), std::string("« disparu.pdf » : ").size());
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(FileBatch, ABatchWhoseConsultationWasDeletedSaysItWasNotAdded) {
    Folder folder;
    auto first = folder.file("lettre.pdf");
    auto second = folder.file("photo.png");
    struct Case {
        const char* name;
        std::size_t refused_at;  // the attach call that finds the consultation gone
        std::size_t calls;
    };
    const Case cases[] = {
        {"gone before the first file", 0, 1},
        {"gone after the first file", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        std::string message = consultation::read_batch(
            {first, folder.file("x.doc"), second},
            [&](const std::string&, const std::string&, std::string) { return calls++ != c.refused_at; });
        EXPECT_EQ(message, "Fichiers non ajoutés : la consultation a été supprimée.");
        EXPECT_EQ(calls, c.calls) << "the batch stops there";
    }
}

TEST(FileBatch, AFileThatGrewPastTheLimitIsRefused) {
    Folder folder;
    auto path = folder.file("grandit.pdf", std::string(64, 'a'));
    EXPECT_EQ(consultation::read_file_bounded(path, 64).value().size(), 64u);
    EXPECT_TRUE(consultation::read_file_bounded(path, 63).error().too_big);
    // A /proc file gives its size as 0 and then reads longer, as a file that grows while it is read.
    const std::filesystem::path growing = "/proc/self/status";
    ASSERT_EQ(std::filesystem::file_size(growing), 0u);
    EXPECT_GT(consultation::read_file_bounded(growing, 1 << 20).value().size(), 100u);
    auto refused = consultation::read_file_bounded(growing, 100);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().too_big);
    EXPECT_EQ(refused.error().system, "");
}

// A file another program makes longer between the size its reader found and the read. The test holds
// a lease on it: the reader's open waits until the test lets the lease go, and the test writes past the
// limit first.
TEST(FileBatch, AFileThatGrowsPastTheLimitAsItIsReadIsRefused) {
    constexpr std::uint64_t kLimit = 100;
    struct Case {
        std::string_view name;
        std::function<std::string(const std::filesystem::path&)> read;
        std::string refused;
    };
    const Case cases[] = {
        {"a file of a batch",
         [](const std::filesystem::path& path) {
             std::size_t attached = 0;
             std::string message = consultation::read_batch(
                 {path}, [&](const std::string&, const std::string&, std::string) { return ++attached > 0; },
                 kLimit);
             EXPECT_EQ(attached, 0u);
             return message;
         },
         "« grandit.pdf » : plus de 50 Mo"},
        {"the agenda",
         [](const std::filesystem::path& path) {
             auto read = consultation::read_agenda_file(path, kLimit);
             return read ? std::string("read") : read.error();
         },
         std::string(consultation::kAgendaTooBig)},
    };
    Folder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = folder.file("grandit.pdf", std::string(64, 'a'));
        struct Lease {
            int fd;
            ~Lease() { ::close(fd); }
        } lease{::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)};
        ASSERT_GE(lease.fd, 0);
        // The lease's break is told by a signal nothing here handles, one ignored by default.
        ASSERT_EQ(::fcntl(lease.fd, F_SETSIG, SIGURG), 0);
        ASSERT_EQ(::fcntl(lease.fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
        std::string message;
        std::jthread reader([&] { message = c.read(path); });
        ASSERT_TRUE(test::eventually([&] { return ::fcntl(lease.fd, F_GETLEASE) != F_WRLCK; },
                                     std::chrono::seconds(20)))
            << "the reader opens it";
        // Its size read as 64 bytes, the reader waits to open it: the file grows past the limit now.
        const std::string more(kLimit, 'b');
        EXPECT_EQ(::write(lease.fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ASSERT_EQ(::fcntl(lease.fd, F_SETLEASE, F_UNLCK), 0);
        reader.join();
        EXPECT_EQ(message, c.refused);
    }
}

TEST(FileBatch, NamesAsAttachedAndAsShown) {
    EXPECT_EQ(consultation::attached_name("/home/dr/Lettre.pdf"), "Lettre.pdf");
    EXPECT_EQ(consultation::attached_name("/home/dr/.."), "fichier");
    EXPECT_EQ(consultation::attached_name("/"), "fichier");
    EXPECT_EQ(consultation::attached_name(std::string("/tmp/a\xff.pdf")), "a\uFFFD.pdf");

    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        // 28 characters once the white space is collapsed: shown whole.
        {"  Compte   rendu\tde l'IRM-ab.pdf ", "Compte rendu de l'IRM-ab.pdf"},
        // 37 characters: the first 26 and an ellipsis.
        {"Échographie abdominale du 12 mars.pdf", "Échographie abdominale du …"},
        {"court.pdf", "court.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(consultation::short_file_name(c.name), c.shown);
    }
}

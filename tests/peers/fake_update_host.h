#pragma once
// The update side of the service's host for the tests: an https server on 127.0.0.1 with a certificate
// made for it at start, serving the manifest and installers the test scripts; a minisign key pair made
// by the minisign tool; and Linux release archives made by tar.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/fake_service.h"

namespace tavorin::test {

class FakeUpdateHost {
  public:
    FakeUpdateHost();
    ~FakeUpdateHost();
    FakeUpdateHost(const FakeUpdateHost&) = delete;
    FakeUpdateHost& operator=(const FakeUpdateHost&) = delete;

    std::string origin() const;                      // https://127.0.0.1:PORT
    std::filesystem::path ca_file() const;           // the server's certificate, to trust
    void serve(std::string path, FakeReply reply);   // replaces an earlier reply for the path
    std::size_t count(std::string_view path) const;  // GETs of the path so far
    void stop();                                     // releases stalled replies; the destructor does it too

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class MinisignKey {
  public:
    MinisignKey();  // a new pair without a password, in a folder of its own
    ~MinisignKey();
    MinisignKey(const MinisignKey&) = delete;
    MinisignKey& operator=(const MinisignKey&) = delete;

    // The updater's public-key setting: Base64 of the public-key file.
    std::string public_key_setting() const;
    // Base64 of the signature file `minisign -S` makes for the bytes with this trusted comment
    // (pre-hashed unless legacy).
    std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;
    std::filesystem::path secret_key_file() const { return dir_ / "key.sec"; }

  private:
    std::filesystem::path dir_;
};

// The trusted comment of a release of this version for linux-x86_64.
std::string release_comment(std::string_view version, std::string_view target = "linux-x86_64");

// A ustar archive made by tar of the files (name, content), each 0755.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& files);

// Runs the program with the arguments (no shell); true when it exited with 0. Its output is dropped.
bool run_program(const std::vector<std::string>& argv);

}  // namespace tavorin::test

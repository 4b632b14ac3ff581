#pragma once
// What every writer of the doctor's work asks of its caller: the paste, the extension's page writes and
// the page links take one. Only the agent's gate makes it (after comparing the work's owner with what is
// in front), and the tests of the writers themselves: a module that calls a writer around the gate does
// not build.

namespace tavorin {

namespace gate {
struct Keys;
}
namespace test {
struct WriteKeys;
}

class WriteKey {
  public:
    WriteKey(const WriteKey&) = delete;
    WriteKey& operator=(const WriteKey&) = delete;

  private:
    WriteKey() = default;
    friend struct gate::Keys;
    friend struct test::WriteKeys;
};

}  // namespace tavorin

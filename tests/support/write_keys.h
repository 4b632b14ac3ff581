#pragma once
// The writers' key for the tests that call a writer themselves, as the gate does.
#include "core/base/write_key.h"

namespace tavorin::test {

struct WriteKeys {
    static const WriteKey& key() {
        static const WriteKey made;
        return made;
    }
};

inline const WriteKey& write_key() {
    return WriteKeys::key();
}

}  // namespace tavorin::test

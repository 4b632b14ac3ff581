#include "shell/own_moves.h"

#include <algorithm>

namespace tavorin::shell {

void OwnMoves::requested(Position position) {
    if (pending_.empty() && known_ == position) {
        return;  // already there: no configure will come for it
    }
    pending_.push_back(position);
    if (pending_.size() > kMaxPending) {
        pending_.pop_front();
    }
}

bool OwnMoves::foreign(Position position) {
    bool first = !known_;
    if (known_ == position) {
        return false;
    }
    known_ = position;
    auto asked = std::find(pending_.begin(), pending_.end(), position);
    if (asked != pending_.end()) {
        // Requests before it were overtaken by it.
        pending_.erase(pending_.begin(), asked + 1);
        return false;
    }
    return !first;
}

}  // namespace tavorin::shell

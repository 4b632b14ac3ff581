#pragma once
// Which configured positions of a window are moves the program made itself. X11 reports the program's
// own moves and resizes like anyone else's; only the others (the user's drag, the window manager) are
// moves to tell the program about.
#include <cstddef>
#include <deque>
#include <optional>

namespace tavorin::shell {

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};

class OwnMoves {
  public:
    // The program asked for this position.
    void requested(Position position);
    // A configured position; true when it is a move the program did not make. The first one places
    // the window and is no move; a resize leaves the position as it was.
    [[nodiscard]] bool foreign(Position position);

  private:
    static constexpr std::size_t kMaxPending = 8;
    std::optional<Position> known_;
    // Asked for and not configured yet, oldest first; a later request can overtake an earlier one.
    std::deque<Position> pending_;
};

}  // namespace tavorin::shell

#pragma once

#include "datetext.h"

#include <optional>

namespace tabbito {

// The day the window shows, and when it turns to another. From its first refresh the window
// shows that refresh's day, even if the refresh failed. Whenever the clock is read after that
// and finds another day, the window turns to it: a new day, or an earlier one when the clock
// was set back. A turn that fails leaves the old day shown and its own day tried: an activation
// does not try that day again, or the error box would come back each time it hands the focus
// back to the window; the timer's next look and a command do.
class ShownDay
{
public:
    // What the clock was read for.
    enum class Reading { Timer, Activation, Command };

    // The first refresh runs for this day.
    void start(const CivilDate &day);

    // Whether the window turns to the day the clock read. Nothing turns before the first
    // refresh.
    bool turnsTo(const CivilDate &day, Reading reading) const;

    // A turn to the day begins: from now on the day counts as tried, whatever comes of it.
    void beginTurn(const CivilDate &day);

    // The turn went through: the window shows the day.
    void turned(const CivilDate &day);

private:
    std::optional<CivilDate> m_shown;
    CivilDate m_tried;
};

} // namespace tabbito

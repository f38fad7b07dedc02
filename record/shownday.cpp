/*
 * Two dates carry the state: turnsTo compares the clock's day with them, beginTurn moves the tried
 * one, and turned moves the shown one.
 */
#include "shownday.h"

namespace tabbito {

void ShownDay::start(const CivilDate &day)
{
    m_shown = day;
    m_tried = day;
}

bool ShownDay::turnsTo(const CivilDate &day, Reading reading) const
{
    if (!m_shown || day == *m_shown)
        return false;
    return reading != Reading::Activation || day != m_tried;
}

void ShownDay::beginTurn(const CivilDate &day)
{
    m_tried = day;
}

void ShownDay::turned(const CivilDate &day)
{
    m_shown = day;
}

} // namespace tabbito

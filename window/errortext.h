#pragma once

#include <QString>

// The text of the error box: the message with a full stop appended when its last character
// sorts after "." (letters, digits, ":" or "?"); one ending in ".", "!", ")", "," or a blank
// is shown as it is, and an empty message stays empty.
QString errorBoxText(const QString &message);

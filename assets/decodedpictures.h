#pragma once

#include "picturenames.h"

#include <QIcon>
#include <QImage>

#include <optional>

// The window's pictures, decoded from their files in assets/ when the program is built: the
// first frame then shows them without loading an image decoder. The files stay the pictures
// of record. The Picture enum names them, in the order of their list in CMakeLists.txt.

// The picture's pixels, shared with the program's data rather than copied.
QImage decodedPicture(Picture picture);

// An icon of the picture at its one size, with a look of its own when disabled if given one.
QIcon decodedIcon(Picture normal, std::optional<Picture> disabled = std::nullopt);

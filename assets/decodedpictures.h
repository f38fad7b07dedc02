#pragma once

#include "picturenames.h"

#include <QImage>

// The window's pictures, decoded from their files in assets/ when the program is built: the
// first frame then shows them without loading an image decoder. The files stay the pictures
// of record. The Picture enum names them, in the order of their list in CMakeLists.txt.

// The picture's pixels, shared with the program's data rather than copied.
QImage decodedPicture(Picture picture);

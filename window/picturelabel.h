#pragma once

#include <QLabel>

// The weekday strip's label. Where only part of it is to be drawn again, as under the marker,
// that part is a region of many rectangles, and Qt draws a picture into such a region span by
// span, handing the spans to threads of its pool once they are many; the pool's threads then
// end half a minute later, and wake the program to do so. This label draws the picture one
// rectangle of the region at a time, each a plain copy on the program's own thread: the same
// pixels, as a whole picture is drawn.
class PictureLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override;
};

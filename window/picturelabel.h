#pragma once

#include <QLabel>

// The weekday strip's label. Where only part of it is to be drawn again, as under the marker,
// that part is a region of many rectangles, and Qt draws a picture into such a region span by
// span, handing the spans to threads of its pool once they are many; the pool's threads then
// end half a minute later, and wake the program to do so. This label draws the picture into
// such a region one rectangle at a time, on the program's own thread; on a screen of scale 1
// each is a plain copy of the picture's pixels.
class PictureLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override;
};

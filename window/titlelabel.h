#pragma once

#include <QLabel>

// The title's label. Its face is drawn from the OpenType copy of a face that is also installed
// as Type 1, which FreeType reads many times faster at start-up. The two copies share their
// outlines and advances, but the OpenType copy's ascent is fractional where the Type 1 copy's
// is rounded up to whole pixels, so a plain label would set the line a fraction of a pixel
// higher. This label sets its text, plain and on one line, on whole-pixel line metrics, as the
// Type 1 copy has them.
class TitleLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *event) override;
};

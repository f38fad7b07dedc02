#pragma once

#include <QColor>
#include <QWidget>

// The taken marker: a rounded rectangle with 12 x 12 corner ellipses and a one-pixel olive
// outline, either clear (only the outline shows) or filled white. It only paints: the mouse
// passes through it to what lies below. Assistive technology sees it as a picture whose name
// and description say whether today's pills are recorded as taken.
class TShape : public QWidget
{
    Q_OBJECT

public:
    explicit TShape(QWidget *parent = nullptr);

    bool isFilled() const { return m_filled; }
    void setFilled(bool filled);

    static constexpr QColor outlineColour{128, 128, 0};
    static constexpr QColor fillColour{255, 255, 255};

    // The accessible name and description for each fill. Flat review reads the name alone, so
    // the name tells the fill too.
    static const QString takenName;
    static const QString notTakenName;
    static const QString takenDescription;
    static const QString notTakenDescription;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_filled = false;
};

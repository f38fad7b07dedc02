#pragma once

#include <QProxyStyle>
#include <QStyleOptionButton>

// The program's push buttons, drawn pixel-exact over the classic style. Each button covers
// exactly its own rectangle, focused or not: the default-button frame of the focused button is
// its outermost pixels, with the raised bevel inside it. A button with a glyph shows the glyph
// and its caption a fixed distance apart, the pair centred on the button.
class ButtonStyle : public QProxyStyle
{
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;

    // Between the glyph and the first pixel of its caption.
    static constexpr int glyphSpacing = 4;

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;

private:
    void drawBevel(const QStyleOptionButton &button, QPainter *painter) const;
    void drawGlyphAndCaption(const QStyleOptionButton &button, QPainter *painter,
                             const QWidget *widget) const;
};

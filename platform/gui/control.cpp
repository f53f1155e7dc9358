/*
 * Ties controls to their widgets through one registry and lays out aligned children. The
 * constructor turns design properties into a name, a font and, for an aligned widget, an event
 * filter on its parent. That filter, the setters and AlignTree all lead to AlignChildren, which
 * works from the widgets' own Align properties and so also places widgets that have no control. A
 * registry entry goes with the control or the widget, whichever ends first.
 */
#include "platform/gui/control.h"

#include <QEvent>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

constexpr char kAlignProperty[] = "Align";
// Set on a parent once its filter is installed; the layout functions also read it as the sign of a
// container with aligned children.
constexpr char kAlignerProperty[] = "vclAligner";

// Never destroyed, so that controls freed during the program's exit still find it.
std::unordered_map<const QWidget*, TControl*>& Registry() {
  static auto* registry = new std::unordered_map<const QWidget*, TControl*>;
  return *registry;
}

constexpr std::pair<std::string_view, TAlign> kAlignNames[] = {
    {"alNone", TAlign::alNone}, {"alTop", TAlign::alTop},     {"alBottom", TAlign::alBottom},
    {"alLeft", TAlign::alLeft}, {"alRight", TAlign::alRight}, {"alClient", TAlign::alClient}};

std::optional<TAlign> ParseAlign(std::string_view text) {
  for (const auto& [name, value] : kAlignNames)
    if (SameName(name, text)) return value;
  // No value, rather than alNone, lets the constructor tell a misspelt setting from a deliberate
  // "alNone".
  return std::nullopt;
}

std::string_view AlignName(TAlign align) {
  for (const auto& [name, value] : kAlignNames)
    if (value == align) return name;
  return "alNone";
}

TAlign AlignOf(const QWidget* widget) {
  const QVariant value = widget->property(kAlignProperty);
  if (!value.isValid()) return TAlign::alNone;
  // Layout must not throw in the middle of an event, so unreadable text counts as alNone here; the
  // constructor is where it is reported.
  return ParseAlign(value.toString().toStdString()).value_or(TAlign::alNone);
}

// Lays out the aligned children of the widget it watches whenever that widget changes size.
class Aligner : public QObject {
 public:
  explicit Aligner(QWidget* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
        event->type() == QEvent::LayoutRequest)
      AlignChildren(static_cast<QWidget*>(watched));
    // False passes the event on, so the widget still does its own handling.
    return false;
  }
};

void EnsureAligner(QWidget* parent) {
  // Several aligned children share one parent; the mark keeps each of them from adding another
  // filter.
  if (!parent || parent->property(kAlignerProperty).toBool()) return;
  parent->setProperty(kAlignerProperty, true);
  // The filter is a child of the widget it watches and is freed with it.
  parent->installEventFilter(new Aligner(parent));
}

}  // namespace

void AlignChildren(QWidget* parent) {
  QRect rect = parent->contentsRect();
  // A panel's border lies inside its frame.
  if (const QVariant border = parent->property("BorderWidth"); border.isValid()) {
    // With a frame of 2 and a BorderWidth of 4, children start 6 pixels inside the panel. A
    // negative width counts as 0.
    const int width = std::max(0, border.toInt());
    rect.adjust(width, width, -width, -width);
  }
  struct Child {
    QWidget* widget;
    TAlign align;
    int order;
  };
  std::vector<Child> children;
  int order = 0;
  const QObjectList objects = parent->children();
  for (QObject* object : objects) {
    auto* widget = qobject_cast<QWidget*>(object);
    // isHidden is true for a widget hidden by its own setting, not for one whose window has yet to
    // be shown, so a form can be laid out before it appears.
    if (!widget || widget->isWindow() || widget->isHidden()) continue;
    TAlign align = AlignOf(widget);
    if (align != TAlign::alNone) children.push_back({widget, align, order++});
  }
  // Controls on the same edge keep the order of their positions, as the user arranged them.
  auto key = [](const Child& c) {
    switch (c.align) {
      case TAlign::alTop: return c.widget->y();
      // Negated so that the control nearest the bottom edge sorts first: lower edges at 290 and
      // 242 give -290 and -242, and the one at 290 is placed first.
      case TAlign::alBottom: return -(c.widget->y() + c.widget->height());
      case TAlign::alLeft: return c.widget->x();
      case TAlign::alRight: return -(c.widget->x() + c.widget->width());
      default: return 0;
    }
  };
  // Alignments sort by their enum values, so the declaration order of TAlign is the layout order,
  // with alClient last. All positions are compared before the loop below moves anything; equal
  // ones keep their child order.
  std::stable_sort(children.begin(), children.end(), [&](const Child& a, const Child& b) {
    if (a.align != b.align) return a.align < b.align;
    return key(a) < key(b);
  });
  // Each edge control cuts its strip off rect, and the next one gets what is left. Sizes are read
  // again after setGeometry, so a widget's minimum or maximum size counts in the cut.
  for (const Child& c : children) {
    QWidget* w = c.widget;
    switch (c.align) {
      case TAlign::alTop:
        w->setGeometry(rect.left(), rect.top(), rect.width(), w->height());
        rect.setTop(rect.top() + w->height());
        break;
      case TAlign::alBottom:
        // QRect::bottom() is top + height - 1, hence the + 1. In a 290-pixel-high rect bottom() is
        // 289, so a control 48 high starts at 242 and leaves bottom() at 241, a height of 242.
        w->setGeometry(rect.left(), rect.bottom() + 1 - w->height(), rect.width(), w->height());
        rect.setBottom(rect.bottom() - w->height());
        break;
      case TAlign::alLeft:
        w->setGeometry(rect.left(), rect.top(), w->width(), rect.height());
        rect.setLeft(rect.left() + w->width());
        break;
      case TAlign::alRight:
        w->setGeometry(rect.right() + 1 - w->width(), rect.top(), w->width(), rect.height());
        rect.setRight(rect.right() - w->width());
        break;
      case TAlign::alClient:
        // Edge controls may have used more room than there was, so negative sizes become 0. rect
        // is not reduced, so several alClient controls share the same rectangle.
        w->setGeometry(rect.left(), rect.top(), std::max(0, rect.width()), std::max(0, rect.height()));
        break;
      case TAlign::alNone:
        break;
    }
  }
  // Hidden widgets get their resize events only when shown, so aligned containers are laid out
  // here and now, from the outside in.
  for (const Child& c : children)
    if (c.widget->property(kAlignerProperty).toBool()) AlignChildren(c.widget);
}

void AlignTree(QWidget* root) {
  if (root->property(kAlignerProperty).toBool()) AlignChildren(root);
  // AlignChildren goes down only through aligned children; this search also reaches containers
  // below an unaligned widget.
  for (QWidget* widget : root->findChildren<QWidget*>())
    if (widget->property(kAlignerProperty).toBool()) AlignChildren(widget);
}

TControl::TControl(TComponent* owner, QWidget* widget)
    : TComponent(owner), widget_(widget), context_(std::make_unique<QObject>()) {
  // Throws on a duplicate name. Whenever this constructor throws, the finished TComponent base is
  // still destroyed, which takes the control off its owner's list.
  SetName(widget->objectName().toStdString());
  const QVariant align = widget->property(kAlignProperty);
  if (align.isValid()) {
    const std::string text = align.toString().toStdString();
    if (!ParseAlign(text))
      throw EComponentError("Control " + Name() + ": '" + text + "' is not a valid Align value");
    // This only prepares the parent; nothing is placed until an event or a call of AlignChildren
    // or AlignTree.
    if (*ParseAlign(text) != TAlign::alNone) EnsureAligner(widget->parentWidget());
  }
  const QVariant fontName = widget->property("FontName");
  const QVariant fontHeight = widget->property("FontHeight");
  const QVariant fontColor = widget->property("FontColor");
  if (fontName.isValid() || fontHeight.isValid() || fontColor.isValid()) {
    // Starting from the widget's present font keeps the parts that the design does not state.
    TFont font = FontOf(*widget);
    if (fontName.isValid()) font.Name = fontName.toString().toStdString();
    if (fontHeight.isValid()) {
      bool ok = false;
      font.Height = fontHeight.toInt(&ok);
      if (!ok) throw EComponentError("Control " + Name() + ": FontHeight is not a number");
    }
    if (fontColor.isValid()) {
      const std::string text = fontColor.toString().toStdString();
      std::optional<TColor> color = ParseColor(text);
      if (!color) throw EComponentError("Control " + Name() + ": '" + text + "' is not a valid colour");
      font.Color = *color;
    }
    ApplyFont(*widget, font);
  }
  // Registered last: a control whose construction failed must not be found.
  Registry()[widget] = this;
  // The widget pointer is captured as a mere key, since the widget is already being torn down when
  // destroyed arrives. Without this, a new widget at the same address would find the old control.
  QObject::connect(widget, &QObject::destroyed, context_.get(), [this, widget] {
    auto it = Registry().find(widget);
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  });
}

TControl::~TControl() {
  // When the widget went first, the destroyed connection has already removed the entry.
  if (widget_) {
    auto it = Registry().find(widget_.data());
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  }
}

QObject* TControl::DesignObject() const { return widget_.data(); }

QWidget* TControl::CheckedWidget() const {
  if (!widget_) throw EInvalidOperation("Control " + Name() + " has no window");
  return widget_.data();
}

TControl* TControl::FromWidget(const QWidget* widget) {
  auto it = Registry().find(widget);
  return it == Registry().end() ? nullptr : it->second;
}

// Unlike Visible, this is also false while a parent widget is disabled.
bool TControl::Enabled() const { return CheckedWidget()->isEnabled(); }
void TControl::SetEnabled(bool enabled) { CheckedWidget()->setEnabled(enabled); }

// Visible is the control's own setting; a control on a hidden form is still Visible.
bool TControl::Visible() const { return !CheckedWidget()->isHidden(); }
void TControl::SetVisible(bool visible) {
  QWidget* w = CheckedWidget();
  w->setVisible(visible);
  // Showing or hiding an aligned control changes the room of its siblings, so the parent is laid
  // out at once.
  if (w->parentWidget() && AlignOf(w) != TAlign::alNone) AlignChildren(w->parentWidget());
}

int TControl::Left() const { return CheckedWidget()->x(); }
int TControl::Top() const { return CheckedWidget()->y(); }
int TControl::Width() const { return CheckedWidget()->width(); }
int TControl::Height() const { return CheckedWidget()->height(); }

void TControl::SetBounds(int left, int top, int width, int height) {
  QWidget* w = CheckedWidget();
  w->setGeometry(left, top, width, height);
  // For an aligned control the bounds are partly a wish: an alTop control keeps the new height,
  // its new top counts for the order among alTop siblings, and the parent sets the rest.
  if (w->parentWidget() && AlignOf(w) != TAlign::alNone) AlignChildren(w->parentWidget());
}

TAlign TControl::Align() const { return AlignOf(CheckedWidget()); }

void TControl::SetAlign(TAlign align) {
  QWidget* w = CheckedWidget();
  // The property is written before the layout reads it. A change to alNone also needs the layout,
  // as the siblings take over the room given up.
  w->setProperty(kAlignProperty, QString::fromUtf8(AlignName(align).data(), AlignName(align).size()));
  if (QWidget* parent = w->parentWidget()) {
    EnsureAligner(parent);
    AlignChildren(parent);
  }
}

TFont TControl::Font() const { return FontOf(*CheckedWidget()); }
void TControl::SetFont(const TFont& font) { ApplyFont(*CheckedWidget(), font); }

bool TControl::Focused() const { return CheckedWidget()->hasFocus(); }
void TControl::SetFocus() { CheckedWidget()->setFocus(Qt::OtherFocusReason); }

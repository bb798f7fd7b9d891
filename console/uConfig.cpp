/*
 * Lays out the "Configure" dialog at fixed positions: four capture-edge spin boxes with a
 * full-screen box in a group, a wideband voice box below, and OK and Cancel buttons. The widget
 * pointers are public and the dialog holds no values of its own, so values are put into and read
 * from those fields from outside.
 */
#include "uConfig.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <limits>

namespace lmadmin {

TfrmConfig::TfrmConfig(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Configure");
  // A dialog border without a system menu.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(309, 336);

  GroupBox1 = new QGroupBox("Capture Screen", this);
  GroupBox1->setGeometry(12, 10, 285, 220);

  // The fields are references to the member pointers, so the loop assigns Label1…Label4 and
  // edLeft…edBottom themselves.
  struct TRow {
    QLabel*& label;
    QSpinBox*& edit;
    const char* caption;
    bool readOnly;
  };
  int y = 32;
  for (const TRow& row : {TRow{Label1, edLeft, "Left:", true}, TRow{Label2, edTop, "Top:", true},
                          TRow{Label3, edRight, "Right:", false}, TRow{Label4, edBottom, "Bottom:", false}}) {
    row.label = new QLabel(row.caption, GroupBox1);
    row.label->setGeometry(20, y + 2, 80, 20);
    row.edit = new QSpinBox(GroupBox1);
    row.edit->setGeometry(110, y, 150, 24);
    // Any 32-bit number is accepted; the capture clips what lies off screen.
    row.edit->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    row.edit->setReadOnly(row.readOnly);
    row.label->setBuddy(row.edit);
    // Left and Top are shown only: they take no focus and have no step arrows.
    if (row.readOnly) {
      row.edit->setFocusPolicy(Qt::NoFocus);
      row.edit->setButtonSymbols(QAbstractSpinBox::NoButtons);
    }
    // Rows sit 36 pixels apart, at y 32, 68, 104 and 140; the full-screen box then lands at 176 +
    // 8 = 184.
    y += 36;
  }
  chFull = new QCheckBox("&Full screen", GroupBox1);
  chFull->setGeometry(20, y + 8, 200, 22);

  chWide = new QCheckBox("&Wideband voice", this);
  chWide->setGeometry(32, 240, 250, 22);
  chWide->setToolTip("Sends and plays the voice as wideband frames as well, for the student programs that play "
                     "them; off, the classic stream only.");

  Button1 = new QPushButton("OK", this);
  Button1->setGeometry(120, 286, 80, 28);
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  Button2->setGeometry(212, 286, 80, 28);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

}  // namespace lmadmin

// TfrmConfig: the console's configuration dialog ("Configure"): the capture
// rectangle, of which only the right and bottom edges can be changed, the
// full-screen choice, and whether the voice goes out wideband as well.
// GUI thread.
#pragma once

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace lmadmin {

class TfrmConfig : public QDialog {
 public:
  explicit TfrmConfig(QWidget* parent = nullptr);

  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QSpinBox* edLeft = nullptr;
  QLabel* Label2 = nullptr;
  QSpinBox* edTop = nullptr;
  QLabel* Label3 = nullptr;
  QSpinBox* edRight = nullptr;
  QLabel* Label4 = nullptr;
  QSpinBox* edBottom = nullptr;
  QCheckBox* chFull = nullptr;
  /// "Wideband voice": Opus frames beside the classic stream.
  QCheckBox* chWide = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
};

}  // namespace lmadmin

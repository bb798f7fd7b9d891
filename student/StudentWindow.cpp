/*
 * Implements the student main window as the view of TStudentDM. The window builds its widgets,
 * then makes the data module with itself as view and the user list wrapped as a TItemList. The
 * data module reports back through the TStudentView methods: pictures, pointer, progress, live
 * screen, on-air state and messages. Menu and button handlers run inside Guarded, so a
 * std::exception thrown from the data module becomes a status message. TPictureView draws the
 * picture either fitted and centred or at its own size in the scroll area, and it places the
 * pointer by the same scaling. Live frames are drawn from the data module's canvas in place,
 * without a copy, until it reports a resize or the stream ends.
 */
#include "StudentWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "FoundClassesList.h"
#include "StudentLogin.h"
#include "TrustQuestion.h"

namespace lmstudent {

namespace {

// The size is passed explicitly, so bytes after an embedded NUL are kept and no length scan is
// needed.
QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }

/// The user list: the items of the list widget lbUser.
class TListItems final : public TItemList {
 public:
  // The list widget is not owned; lbUser belongs to the window, which outlives this wrapper.
  explicit TListItems(QListWidget* list) : list_(list) {}
  int Count() const override { return list_->count(); }
  std::string Get(int index) const override { return ToStd(list_->item(index)->text()); }
  void Add(const std::string& line) override { list_->addItem(FromStd(line)); }
  // takeItem removes the item and hands it back, and deleting it frees it; clear does both for
  // every item.
  void Delete(int index) override { delete list_->takeItem(index); }
  void Clear() override { list_->clear(); }

 private:
  QListWidget* list_;
};

constexpr const char* kOffAirStyle = "QLabel { color: #606060; border: 1px solid #a0a0a0; padding: 6px; }";
constexpr const char* kPlainStyle =
    "QLabel { color: white; background: #c05000; font-weight: bold; border: 1px solid #803000; padding: 1px 6px; }";
constexpr const char* kOnAirStyle =
    "QLabel { color: white; background: #d00000; font-weight: bold; border: 2px solid #800000; padding: 6px; }";

}  // namespace

QImage ToImage(const hx::TBitmap24& bitmap) {
  // No image for a zero or negative size. The final copy gives the image its own pixels, because a
  // QImage over external data only borrows them and the bitmap may go away.
  if (bitmap.Width <= 0 || bitmap.Height <= 0) return {};
  // The rows are blue, green, red without padding: Qt's BGR888 layout.
  return QImage(bitmap.Pixels.data(), bitmap.Width, bitmap.Height, bitmap.Width * 3, QImage::Format_BGR888).copy();
}

// ---- TPictureView -------------------------------------------------------------------------------

TPictureView::TPictureView(QWidget* parent) : QWidget(parent) {
  // The minimum for Fit mode; SetFit restores it after a fixed 100 % size.
  setMinimumSize(320, 240);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor(0x30, 0x30, 0x30));
  setPalette(dark);
}

void TPictureView::SetPicture(QImage image) {
  // Compared before the move, while FImage still holds the old picture.
  const bool resized = image.size() != FImage.size();
  FImage = std::move(image);
  // At 100 % the widget is fixed to the picture so that the scroll area scrolls it, and only when
  // the size changes. In Fit mode the area sizes the widget.
  if (!FFit && resized && !FImage.isNull()) setFixedSize(FImage.size());
  update();
}

void TPictureView::SetFit(bool fit) {
  FFit = fit;
  // setFixedSize sets both minimum and maximum, so going back to Fit must reset both bounds.
  if (!FFit && !FImage.isNull()) setFixedSize(FImage.size());
  if (FFit) {
    setMinimumSize(320, 240);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  update();
}

void TPictureView::SetPointer(int x, int y) {
  FPointerX = x;
  FPointerY = y;
  update();
}

QRect TPictureView::TargetRect() const {
  if (FImage.isNull()) return {};
  if (!FFit) return {0, 0, FImage.width(), FImage.height()};
  // For example, a 1920x1080 picture in an 800x600 widget scales to 800x450 and is centred at y =
  // (600 - 450) / 2 = 75.
  QSize scaled = FImage.size().scaled(size(), Qt::KeepAspectRatio);
  return {(width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height()};
}

bool TPictureView::PointerShown() const {
  // The pointer shows only on a picture and only at a position inside it; -1 or anything off the
  // picture hides it.
  return !FImage.isNull() && FPointerX != -1 && FPointerY != -1 && FPointerX >= 0 && FPointerY >= 0 &&
         FPointerX < FImage.width() && FPointerY < FImage.height();
}

QPoint TPictureView::PointerPos() const {
  QRect target = TargetRect();
  if (FImage.isNull()) return {};
  // Scaled like the picture: picture pixels to widget pixels.
  return {target.x() + static_cast<int>(int64_t{FPointerX} * target.width() / FImage.width()),
          target.y() + static_cast<int>(int64_t{FPointerY} * target.height() / FImage.height())};
}

void TPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (FImage.isNull()) {
    p.setPen(QColor(0xC0, 0xC0, 0xC0));
    p.drawText(rect(), Qt::AlignCenter, "The teacher's screen appears here.");
    return;
  }
  // Smooth scaling matters in Fit mode, where the picture is rarely drawn at 1:1.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(TargetRect(), FImage);
  if (!PointerShown()) return;
  // The teacher's pointer: a red ring with a white edge, seen on any picture.
  QPoint at = PointerPos();
  // Drawn outward in: a white ring of radius 11, a thick red ring of radius 8, and a filled red
  // centre of radius 3.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(at, 11, 11);
  p.setPen(QPen(QColor(0xE0, 0x00, 0x00), 4));
  p.drawEllipse(at, 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xE0, 0x00, 0x00));
  p.drawEllipse(at, 3, 3);
}

// ---- The window --------------------------------------------------------------------------------

TfrmStudent::TfrmStudent(TStudentOptions options, QWidget* parent)
    : QMainWindow(parent), FOptions(std::move(options)) {
  // Must come first: TListItems wraps lbUser, and UpdateControls and ShowOnAir touch widgets made
  // here.
  CreateControls();
  FUserItems = std::make_unique<TListItems>(lbUser);
  // An empty waveDevices factory falls back to hx::NewWaveDevices.
  FDm = std::make_unique<TStudentDM>(this, FOptions.folder,
                                     FOptions.waveDevices ? FOptions.waveDevices() : hx::NewWaveDevices("Lumora Student"));
  UpdateControls();
  ShowOnAir(false);
}

// The data module goes first, while the user-list wrapper and every widget it may report to still
// exist.
TfrmStudent::~TfrmStudent() { FDm.reset(); }

void TfrmStudent::CreateControls() {
  setWindowTitle(kApplicationTitle);
  resize(960, 600);
  auto* client = new QWidget(this);
  setCentralWidget(client);
  auto* row = new QHBoxLayout(client);

  PictureArea = new QScrollArea(client);
  // Resizable matches the initial Fit state, which is checked below.
  PictureArea->setWidgetResizable(true);
  PictureArea->setFrameShape(QFrame::NoFrame);
  Picture = new TPictureView(PictureArea);
  PictureArea->setWidget(Picture);
  row->addWidget(PictureArea, 1);

  auto* side = new QVBoxLayout;
  row->addLayout(side);
  lblOnAir = new QLabel(client);
  lblOnAir->setAlignment(Qt::AlignCenter);
  lblOnAir->setMinimumWidth(200);
  side->addWidget(lblOnAir);
  btnGiveBack = new QPushButton("Give back the microphone", client);
  side->addWidget(btnGiveBack);
  side->addWidget(new QLabel("In the class:", client));
  lbUser = new QListWidget(client);
  lbUser->setMaximumWidth(220);
  side->addWidget(lbUser, 1);
  side->addWidget(new QLabel("Your question:", client));
  edQuestion = new QLineEdit(client);
  edQuestion->setPlaceholderText("Type a question for the teacher");
  side->addWidget(edQuestion);
  btnAsk = new QPushButton("Ask", client);
  side->addWidget(btnAsk);

  lblStatus = new QLabel(this);
  statusBar()->addWidget(lblStatus, 1);
  pbPicture = new QProgressBar(this);
  pbPicture->setMaximumWidth(200);
  pbPicture->setFormat("Picture %p%");
  pbPicture->setVisible(false);
  statusBar()->addPermanentWidget(pbPicture);
  lblLive = new QLabel(this);
  lblLive->setVisible(false);
  statusBar()->addPermanentWidget(lblLive);
  lblPlain = new QLabel("not encrypted", this);
  lblPlain->setStyleSheet(kPlainStyle);
  lblPlain->setToolTip("The connection to the class server is not encrypted: everyone on the network can read it.");
  lblPlain->setVisible(false);
  statusBar()->addPermanentWidget(lblPlain);

  mnuClass = menuBar()->addMenu("&Class");
  mnuLogin = mnuClass->addAction("Log in...");
  mnuLogout = mnuClass->addAction("Log out");
  mnuClass->addSeparator();
  mnuClose = mnuClass->addAction("Close");
  mnuView = menuBar()->addMenu("&View");
  mnuFit = mnuView->addAction("Fit");
  mnuFit->setCheckable(true);
  mnuFit->setChecked(true);
  mnuFit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  mnuActual = mnuView->addAction("100 %");
  mnuActual->setCheckable(true);
  mnuActual->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
  // An action group is exclusive by default, so exactly one of Fit and 100 % stays checked.
  auto* views = new QActionGroup(this);
  views->addAction(mnuFit);
  views->addAction(mnuActual);
  connect(mnuFit, &QAction::triggered, this, [this] { SetFitView(true); });
  connect(mnuActual, &QAction::triggered, this, [this] { SetFitView(false); });

  // Turns a handler member pointer into a slot that runs it inside Guarded.
  auto guard = [this](void (TfrmStudent::*handler)()) {
    return [this, handler] { Guarded([this, handler] { (this->*handler)(); }); };
  };
  connect(mnuLogin, &QAction::triggered, this, guard(&TfrmStudent::mnuLoginClick));
  connect(mnuLogout, &QAction::triggered, this, guard(&TfrmStudent::mnuLogoutClick));
  connect(mnuClose, &QAction::triggered, this, &QWidget::close);
  connect(btnAsk, &QPushButton::clicked, this, guard(&TfrmStudent::btnAskClick));
  connect(edQuestion, &QLineEdit::returnPressed, this, guard(&TfrmStudent::btnAskClick));
  connect(btnGiveBack, &QPushButton::clicked, this, guard(&TfrmStudent::btnGiveBackClick));
}

// Only std::exception is caught and shown in the status bar; anything else propagates out of the
// slot.
void TfrmStudent::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowStatus(e.what());
  }
}

// ---- Handlers -------------------------------------------------------------------------------------

void TfrmStudent::mnuLoginClick() { FDm->Login(); }

void TfrmStudent::mnuLogoutClick() { FDm->Logout(); }

void TfrmStudent::btnAskClick() {
  // The text is cleared only when Ask reports success, so a question that was not sent stays for
  // another try.
  if (FDm->Ask(ToStd(edQuestion->text()))) edQuestion->clear();
}

void TfrmStudent::btnGiveBackClick() { FDm->GiveBackMicrophone(); }

void TfrmStudent::SetFitView(bool fit) {
  mnuFit->setChecked(fit);
  mnuActual->setChecked(!fit);
  // Fit: the view follows the area; 100 %: the picture's size, scrolled.
  PictureArea->setWidgetResizable(fit);
  Picture->SetFit(fit);
}

// ---- TStudentView ---------------------------------------------------------------------------------

bool TfrmStudent::ShowLoginDialog(TLoginData& data, const std::string& reason) {
  // A modal dialog on the stack; it is gone when this method returns.
  TfrmStudentLogin dialog(this);
  dialog.lstClasses->SetPins(FDm->Pins());
  dialog.edHost->setText(FromStd(data.host));
  dialog.edUser->setText(FromStd(data.user));
  dialog.SetReason(FromStd(reason));
  dialog.chPlain->setChecked(data.plain);
  // A remembered host and name leave only the password to type.
  if (!data.host.empty() && !data.user.empty()) dialog.edPwd->setFocus();
  // On Cancel, data is left exactly as the caller passed it.
  if (dialog.exec() != QDialog::Accepted) return false;
  // Host and user name are trimmed, but the password is taken exactly as typed.
  data.host = ToStd(dialog.edHost->text().trimmed());
  data.user = ToStd(dialog.edUser->text().trimmed());
  data.password = ToStd(dialog.edPwd->text());
  data.plain = dialog.chPlain->isChecked();
  return true;
}

bool TfrmStudent::AskTrustServer(const std::string& host, const std::string& fingerprint) {
  return hx::AskTrustServer(this, kApplicationTitle, FromStd(host), FromStd(fingerprint));
}

void TfrmStudent::ShowStatus(const std::string& text) { lblStatus->setText(FromStd(text)); }

QString TfrmStudent::StatusText() const { return lblStatus->text(); }

void TfrmStudent::ShowRefusal(const std::string& text) {
  FLastRefusal = FromStd(text);
  ShowStatus(text);
  // FLoginOffered lets only one offer be pending, however many refusals arrive before the timer
  // fires.
  if (!FOptions.offerLoginAfterRefusal || FLoginOffered) return;
  // Offered from the event loop, not from inside the request's event.
  FLoginOffered = true;
  QTimer::singleShot(0, this, [this, text] {
    // Cleared before logging in, so a refusal of this new attempt can offer the dialog again. The
    // state is rechecked because a log-in may have started meanwhile.
    FLoginOffered = false;
    if (FDm->State() == TClassState::LoggedOut) Guarded([this, text] { FDm->Login(text); });
  });
}

void TfrmStudent::UpdateControls() {
  // FDm is null until make_unique returns, so any earlier call shows the logged-out state.
  const TClassState state = FDm ? FDm->State() : TClassState::LoggedOut;
  const bool in = state == TClassState::LoggedIn;
  mnuLogin->setEnabled(state == TClassState::LoggedOut);
  // Log out stays enabled in every state except LoggedOut.
  mnuLogout->setEnabled(state != TClassState::LoggedOut);
  btnAsk->setEnabled(in);
  edQuestion->setEnabled(in);
  QString title = kApplicationTitle;
  // For example, "Lumora Student - ann" once the state leaves LoggedOut.
  if (FDm && state != TClassState::LoggedOut) title += " - " + FromStd(FDm->UserName());
  setWindowTitle(title);
  lblPlain->setVisible(FDm && FDm->NotEncrypted());
}

void TfrmStudent::ShowPicture(const hx::TBitmap24& picture) { Picture->SetPicture(ToImage(picture)); }

void TfrmStudent::ShowPointer(int32_t x, int32_t y) { Picture->SetPointer(x, y); }

void TfrmStudent::ShowLiveScreen(const hx::TBitmap24& canvas, bool resized) {
  // The view reads the canvas in place: the data module keeps its pixels
  // where they are until it says resized.
  if (resized || Picture->Image().constBits() != canvas.Pixels.data())
    Picture->SetPicture(QImage(canvas.Pixels.data(), canvas.Width, canvas.Height, canvas.Width * 3,
                               QImage::Format_BGR888));
  else
    Picture->update();
}

void TfrmStudent::ShowLiveRate(double framesPerSecond) {
  // A negative rate marks the end of the live screen.
  if (framesPerSecond < 0) {
    lblLive->setVisible(false);
    // The last live screen stays, as a picture of its own.
    Picture->SetPicture(Picture->Image().copy());
    return;
  }
  // Zero decimals, so 12.6 is shown as "Live: 13 fps".
  lblLive->setText(QString("Live: %1 fps").arg(framesPerSecond, 0, 'f', 0));
  lblLive->setVisible(true);
}

void TfrmStudent::ShowProgress(int64_t cur, int64_t total) {
  // A total of zero or less hides the bar and keeps the division below from dividing by zero.
  if (total <= 0) {
    pbPicture->setVisible(false);
    return;
  }
  // Percent, so that sizes beyond the bar's int range are shown too.
  pbPicture->setRange(0, 100);
  // The product is 64-bit: 3,000,000,000 of 6,000,000,000 gives 300,000,000,000 / 6,000,000,000 =
  // 50.
  pbPicture->setValue(static_cast<int>(cur * 100 / total));
  pbPicture->setVisible(true);
}

void TfrmStudent::ShowOnAir(bool onAir) {
  lblOnAir->setText(onAir ? "ON AIR - the class hears you" : "Microphone off");
  lblOnAir->setStyleSheet(onAir ? kOnAirStyle : kOffAirStyle);
  btnGiveBack->setEnabled(onAir);
}

void TfrmStudent::ShowSoundError(const std::string& text) {
  QString message = FromStd(text);
  // A sound error repeated word for word is not shown again; a different one replaces it.
  if (message == FLastSoundError) return;
  FLastSoundError = message;
  ShowStatus("Sound: " + text);
}

}  // namespace lmstudent

#include "uMain.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <optional>

#include "Classroom.h"
#include "HxVariant.h"
#include "MainLoop.h"
#include "PictureFit.h"
#include "TrustQuestion.h"
#include "uBans.h"
#include "uConfig.h"
#include "FoundClassesList.h"
#include "uLogin.h"

namespace lmadmin {

namespace {

QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }

/// The user list: the items of the combo box lbUser. Only the teacher
/// chooses a student in it: a combo box would choose the first item added to
/// an empty list by itself, and a neighbour of a chosen item that is
/// removed, and "Give" would hand the microphone to a student nobody chose.
class TComboItems final : public TItemList {
 public:
  explicit TComboItems(QComboBox* box) : box_(box) {}
  int Count() const override { return box_->count(); }
  std::string Get(int index) const override { return ToStd(box_->itemText(index)); }
  void Add(const std::string& line) override {
    const bool nobodyChosen = box_->currentIndex() < 0;
    box_->addItem(FromStd(line));
    if (nobodyChosen) box_->setCurrentIndex(-1);
  }
  void Delete(int index) override {
    const bool chosen = index == box_->currentIndex();
    box_->removeItem(index);
    if (chosen) box_->setCurrentIndex(-1);
  }
  void Clear() override { box_->clear(); }

 private:
  QComboBox* box_;
};

/// The question log: the lines of the memo Memo1.
class TMemoLines final : public TItemList {
 public:
  explicit TMemoLines(QPlainTextEdit* memo) : memo_(memo) {}
  int Count() const override { return memo_->document()->isEmpty() ? 0 : memo_->document()->blockCount(); }
  std::string Get(int index) const override { return ToStd(memo_->document()->findBlockByNumber(index).text()); }
  void Add(const std::string& line) override { memo_->appendPlainText(FromStd(line)); }
  void Delete(int index) override {
    QTextBlock block = memo_->document()->findBlockByNumber(index);
    if (!block.isValid()) return;
    QTextCursor cursor(block);
    cursor.select(QTextCursor::BlockUnderCursor);
    if (index == 0) {
      // The first line: take its line end with it instead of the one before.
      cursor.movePosition(QTextCursor::StartOfBlock);
      cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
      if (cursor.selectedText().isEmpty()) cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
  }
  void Clear() override { memo_->clear(); }

 private:
  QPlainTextEdit* memo_;
};

/// The status line after a picture was scaled to fit the server's limit.
QString ScaledPictureStatus(int32_t width, int32_t height) {
  return QString("The screen picture was scaled to %1 \u00D7 %2 to fit the class's limit.").arg(width).arg(height);
}

/// The status line after the teacher declined to share the screen.
const char* const kSharingCancelled = "Sharing the screen was cancelled; nothing was sent.";

/// The live sender's longest line (its twin lives in LiveSender.cpp).
const char* const kLiveSilentServer =
    "The class server does not show the live screen; the students get a picture every few seconds.";

/// A button's tool tip: what it does and its key.
QString WithKey(const QString& text, const QKeySequence& key) {
  return QString("%1 (%2)").arg(text, key.toString(QKeySequence::NativeText));
}

/// A number with its digits in groups of three: 2400000 as "2 400 000".
std::string GroupedDigits(int64_t value) {
  std::string digits = std::to_string(value);
  for (auto at = static_cast<ptrdiff_t>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3)
    digits.insert(static_cast<size_t>(at), 1, ' ');
  return digits;
}

QToolButton* NewSpeedButton(const QString& caption, QWidget* parent, const QRect& geometry) {
  auto* button = new QToolButton(parent);
  button->setText(caption);
  button->setAutoRaise(true);  // flat
  button->setGeometry(geometry);
  return button;
}

}  // namespace

const char* TfrmMain::WebSite() { return "https://www.example.com/lumora"; }

void EncodeRect(const hx::TRect& rect, uint8_t out[16]) {
  const int32_t values[4] = {rect.Left, rect.Top, rect.Right, rect.Bottom};
  for (int i = 0; i < 4; ++i) {
    auto u = static_cast<uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(u >> (8 * b));
  }
}

hx::TRect DecodeRect(const uint8_t in[16]) {
  int32_t values[4];
  for (int i = 0; i < 4; ++i) {
    uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= static_cast<uint32_t>(in[i * 4 + b]) << (8 * b);
    values[i] = static_cast<int32_t>(u);
  }
  return {values[0], values[1], values[2], values[3]};
}

// ---- FormCreate / FormDestroy ------------------------------------------------------------------

TfrmMain::TfrmMain(TMainOptions options, QWidget* parent) : QMainWindow(parent), FOptions(std::move(options)) {
  CreateControls();
  CreateMenu();
  CreateStatusBar();
  FUserItems = std::make_unique<TComboItems>(lbUser);
  FLogLines = std::make_unique<TMemoLines>(Memo1);

  // 1. The data module, which opens "lmadmin.vfg".
  FDm = std::make_unique<Tdm>(this, FOptions.folder, FOptions.waveDevices ? FOptions.waveDevices() : hx::NewWaveDevices("Lumora Admin"));
  PlugRequestHooks(*FDm->r);
  PlugRequestHooks(*FDm->rAudio);
  // 2-3.
  FBitmapStream = std::make_unique<hx::TMemoryStream>();
  FPackedStream = std::make_unique<hx::TMemoryStream>();
  FFullScreen = true;
  FCaptureRect = {0, 0, 800, 600};
  // 4-5. A stored rectangle of the wrong size is not taken.
  FFullScreen = FDm->v.ReadValue(kScreenFullKey, hx::Variant(true)).AsBoolean();
  if (FDm->v.Exists(kScreenRectKey)) {
    uint8_t bytes[16];
    if (FDm->v.ReadBuffer(kScreenRectKey, bytes, sizeof bytes) == static_cast<int32_t>(sizeof bytes))
      FCaptureRect = DecodeRect(bytes);
  }
  // The capture backend of this session, with the last sharing's token; the
  // token of every start is stored at once (a used one is spent).
  hx::TCaptureOptions capture = FOptions.captureOptions;
  try {
    capture.RestoreToken = hx::VarToStr(FDm->v.ReadValue(kScreenTokenKey, hx::Variant("")));
  } catch (const std::exception&) {
    capture.RestoreToken.clear();  // a damaged entry only costs the question
  }
  capture.OnRestoreToken = [this](const std::string& token) {
    try {
      FDm->v.WriteValue(kScreenTokenKey, hx::Variant(token), false);
    } catch (const std::exception& e) {
      ShowError(e.what());  // only the next run's question is not spared
    }
  };
  FCapture = hx::NewCaptureBackend(std::move(capture));
  UpdateControls();
}

TfrmMain::~TfrmMain() {
  // The live screen first (it uses the stream), then the sharing: its token
  // is stored in the data module's file.
  if (FCapture) FCapture->StopStream();
  FLive.reset();
  FCapture.reset();
  FDm.reset();
  FBitmapStream.reset();
  FPackedStream.reset();
  if (FWaitCursor) QApplication::restoreOverrideCursor();
}

void TfrmMain::CreateControls() {
  setWindowTitle("Lumora Admin");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
  auto* client = new QWidget(this);
  client->setFixedSize(188, 402);
  setCentralWidget(client);

  Panel1 = new QFrame(client);
  Panel1->setGeometry(0, 0, 188, 382);
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setEnabled(false);

  btnStartV = NewSpeedButton("Start Voice", Panel1, {4, 4, 88, 26});
  btnStopV = NewSpeedButton("Stop Voice", Panel1, {96, 4, 88, 26});
  btnScreen = NewSpeedButton("Send Screen", Panel1, {4, 34, 88, 26});
  btnLive = NewSpeedButton("Live Screen", Panel1, {96, 34, 88, 26});
  btnLive->setCheckable(true);
  // Keys for the buttons, so that the console works without the mouse. They
  // act while the panel is enabled.
  struct TKey {
    QToolButton* button;
    Qt::Key key;
    const char* tip;
  };
  for (const TKey& k : {TKey{btnStartV, Qt::Key_F7, "Start Voice"}, TKey{btnStopV, Qt::Key_F8, "Stop Voice"},
                        TKey{btnScreen, Qt::Key_F5, "Send Screen"}, TKey{btnLive, Qt::Key_F6, "Live Screen"}}) {
    k.button->setShortcut(QKeySequence(k.key));
    k.button->setToolTip(WithKey(k.tip, k.button->shortcut()));
  }

  lbUser = new QComboBox(Panel1);
  lbUser->setGeometry(4, 66, 120, 24);
  lbUser->setEditable(false);  // a drop-down list, no typing
  lbUser->setPlaceholderText("Choose a student");  // shown while nobody is chosen
  QFont bold = font();
  bold.setBold(true);
  btnVoiceGive = NewSpeedButton("<+>", Panel1, {126, 66, 28, 24});
  btnVoiceGive->setFont(bold);
  btnVoiceGive->setToolTip("Give microphone");
  btnVoiceBack = NewSpeedButton("<->", Panel1, {156, 66, 28, 24});
  btnVoiceBack->setFont(bold);
  btnVoiceBack->setToolTip("Get microphone");
  btnVoiceBack->setEnabled(false);

  Label1 = new QLabel("Talking:", Panel1);
  Label1->setGeometry(4, 96, 52, 22);
  lblUser = new QLabel(Panel1);
  lblUser->setGeometry(58, 96, 126, 22);
  lblUser->setAlignment(Qt::AlignCenter);
  lblUser->setFrameStyle(QFrame::Panel | QFrame::Sunken);

  Memo1 = new QPlainTextEdit(Panel1);
  Memo1->setGeometry(4, 124, 180, 220);
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  Panel2 = new QFrame(Panel1);
  Panel2->setGeometry(4, 348, 180, 30);
  SpeedButton1 = NewSpeedButton("Clear", Panel2, {110, 2, 68, 26});

  ESBUrlLabel1 = new QLabel(client);
  ESBUrlLabel1->setGeometry(0, 382, 188, 20);
  ESBUrlLabel1->setAlignment(Qt::AlignCenter);
  ESBUrlLabel1->setText(QString("<a href=\"%1\">Lumora on the web</a>").arg(WebSite()));
  ESBUrlLabel1->setOpenExternalLinks(true);

  auto guard = [this](void (TfrmMain::*handler)()) { return [this, handler] { Guarded([this, handler] { (this->*handler)(); }); }; };
  connect(btnStartV, &QToolButton::clicked, this, guard(&TfrmMain::btnStartVClick));
  connect(btnStopV, &QToolButton::clicked, this, guard(&TfrmMain::btnStopVClick));
  connect(btnScreen, &QToolButton::clicked, this, guard(&TfrmMain::btnScreenClick));
  connect(btnLive, &QToolButton::clicked, this, guard(&TfrmMain::btnLiveClick));
  connect(btnVoiceGive, &QToolButton::clicked, this, guard(&TfrmMain::btnVoiceGiveClick));
  connect(btnVoiceBack, &QToolButton::clicked, this, guard(&TfrmMain::btnVoiceBackClick));
  connect(SpeedButton1, &QToolButton::clicked, this, guard(&TfrmMain::SpeedButton1Click));
}

void TfrmMain::CreateMenu() {
  auto guard = [this](void (TfrmMain::*handler)()) { return [this, handler] { Guarded([this, handler] { (this->*handler)(); }); }; };
  General1 = menuBar()->addMenu("&General");
  mnuLogin = General1->addAction("Login");
  mnuLogin->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  mnuLogout = General1->addAction("Logout");
  mnuLogout->setEnabled(false);
  mnuBans = General1->addAction("Bans...");
  mnuBans->setEnabled(false);
  General1->addSeparator();
  mnuConfig = General1->addAction("Config...");
  General1->addSeparator();
  mnuClose = General1->addAction("Close");
  Options1 = menuBar()->addMenu("&Options");
  mnuPoint = Options1->addAction("Enable Pointing");
  mnuPoint->setCheckable(true);
  mnuPoint->setChecked(true);
  connect(mnuLogin, &QAction::triggered, this, guard(&TfrmMain::mnuLoginClick));
  connect(mnuLogout, &QAction::triggered, this, guard(&TfrmMain::mnuLogoutClick));
  connect(mnuBans, &QAction::triggered, this, guard(&TfrmMain::mnuBansClick));
  connect(mnuConfig, &QAction::triggered, this, guard(&TfrmMain::mnuConfigClick));
  connect(mnuClose, &QAction::triggered, this, guard(&TfrmMain::Close1Click));
  connect(mnuPoint, &QAction::triggered, this, guard(&TfrmMain::mnuPointClick));
}

void TfrmMain::CreateStatusBar() {
  // Below the 188 x 402 client area, which keeps its size. The line is as
  // high as its longest text needs wrapped in the window's width, so that the
  // window does not change height with the text; the tool tip repeats it.
  StatusBar1 = statusBar();
  StatusBar1->setSizeGripEnabled(false);
  lblStatus = new QLabel(StatusBar1);
  lblStatus->setWordWrap(true);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QFont small = lblStatus->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  lblStatus->setFont(small);
  constexpr int kTextWidth = 188 - 8;  // inside the status bar's margins
  int height = 0;
  for (const QString& text : {ScaledPictureStatus(9999, 9999), QString(kSharingCancelled), QString(kLiveSilentServer),
                              QString(hx::kPointerUnavailable), QString(hx::kPointerAfterSharing)})
    height = std::max(height, QFontMetrics(small)
                                  .boundingRect(QRect(0, 0, kTextWidth, 1000), Qt::TextWordWrap, text)
                                  .height());
  lblStatus->setFixedHeight(height + 4);
  StatusBar1->addWidget(lblStatus, 1);
}

QString TfrmMain::StatusText() const { return lblStatus->text(); }

void TfrmMain::SetStatus(const QString& text) {
  lblStatus->setText(text);
  lblStatus->setToolTip(text);
}

void TfrmMain::PlugRequestHooks(hx::TRequest& request) {
  request.ErrorBoxHook = [this](const std::string& text, const std::string& caption) {
    hx::PostToMainThread([this, text, caption] { ShowBox(FromStd(caption), FromStd(text), true); });
  };
  request.CursorHook = [this](hx::TCursor cursor) {
    if (!hx::IsMainThread()) return;
    bool wait = cursor != hx::crDefault;
    if (wait == FWaitCursor) return;
    FWaitCursor = wait;
    if (wait)
      QApplication::setOverrideCursor(Qt::WaitCursor);
    else
      QApplication::restoreOverrideCursor();
  };
}

// ---- Controls ------------------------------------------------------------------------------------

void TfrmMain::UpdateControls() {
  // While a log-in is in progress neither another log-in nor the
  // configuration may start: the log-in's waits keep the window running.
  const bool loggingIn = FDm && FDm->LoggingIn();
  const bool connected = FDm && FDm->r->Connected() && !loggingIn;
  Panel1->setEnabled(connected);
  // Logged out: nobody to send the live screen to.
  if (!connected && FLive) StopLive(false);
  mnuLogin->setEnabled(!connected && !loggingIn);
  mnuLogout->setEnabled(connected);
  mnuBans->setEnabled(connected);
  // Logged out: the server's list is no longer there to show or change.
  if (!connected && FBansDialog) FBansDialog->reject();
  mnuConfig->setEnabled(!loggingIn);
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // FormDeactivate: another window of the console took the activation while
  // no dialog is open: the main window comes back to the front.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    QWidget* active = QApplication::activeWindow();
    if (active != nullptr && active != this && QApplication::activeModalWidget() == nullptr) {
      raise();
      activateWindow();
    }
  }
}

void TfrmMain::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowBox(kApplicationTitle, FromStd(e.what()), true);
  }
}

void TfrmMain::ShowBox(const QString& caption, const QString& text, bool error) {
  if (error) FLastError = text;
  // Not waited for: the message loop, and with it the sockets, keeps running.
  auto* box = new QMessageBox(error ? QMessageBox::Critical : QMessageBox::Warning, caption, text, QMessageBox::Ok,
                              this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool TfrmMain::ShowLoginDialog(TLoginData& data) {
  TfrmLogin dialog(this);
  dialog.lstClasses->SetPins(FDm->Pins());
  dialog.edHost->setText(FromStd(data.host));
  dialog.edPwd->setText(FromStd(data.password));
  // The user name is always the teacher's.
  dialog.edUser->setText(FromStd(std::string(lumora::kTeacherName)));
  dialog.edHost->setFocus();
  if (dialog.exec() != QDialog::Accepted) return false;
  data.host = ToStd(dialog.edHost->text().trimmed());
  data.user = ToStd(dialog.edUser->text());
  data.password = ToStd(dialog.edPwd->text());
  return true;
}

void TfrmMain::ShowError(const std::string& text) { ShowBox("Error", FromStd(text), true); }

void TfrmMain::ShowSoundError(const std::string& text) {
  QString message = FromStd(text);
  if (message == FLastSoundError) return;
  FLastSoundError = message;
  ShowBox("Sound", message, false);
}

void TfrmMain::MicrophoneReturned() {
  btnVoiceGive->setEnabled(true);
  btnVoiceBack->setEnabled(false);
  lblUser->clear();
}

TPoint TfrmMain::CursorPos() {
  // In the picture's pixels, from the capture backend: on Wayland only the
  // screen-cast portal's cursor metadata tells where the pointer is. Where
  // nothing tells, the students get no pointer, and the teacher is told why
  // once.
  if (std::optional<hx::TScreenPoint> p = FCapture->PointerPos()) return {p->X, p->Y};
  const std::string note = FCapture->PointerNote();
  if (!note.empty() && note != FPointerNote) {
    FPointerNote = note;
    SetStatus(FromStd(note));
  }
  return {lumora::kNoPointer, lumora::kNoPointer};
}

void TfrmMain::ProcessMessages() { hx::ProcessMainThreadMessages(std::chrono::milliseconds(0)); }

bool TfrmMain::AskTrustServer(const std::string& host, const std::string& fingerprint) {
  return hx::AskTrustServer(this, kApplicationTitle, FromStd(host), FromStd(fingerprint));
}

// ---- Menu ------------------------------------------------------------------------------------------

void TfrmMain::mnuLoginClick() { FDm->Login(); }

void TfrmMain::mnuLogoutClick() { FDm->Logout(); }

void TfrmMain::mnuBansClick() {
  if (FBansDialog || !FDm->r->Connected()) return;
  TfrmBans dialog(this);
  dialog.OnLift = [this](uint32_t number) { FDm->LiftBan(number); };
  FBansDialog = &dialog;
  struct TClosed {
    TfrmBans*& dialog;
    ~TClosed() { dialog = nullptr; }
  } closed{FBansDialog};
  // The list comes while the dialog is up.
  FDm->RequestBans();
  dialog.exec();
}

void TfrmMain::BansArrived(const std::vector<lumora::TBanEntry>& bans) {
  if (FBansDialog) FBansDialog->ShowBans(bans);
}

void TfrmMain::mnuConfigClick() {
  // Not over a log-in in progress, which would wait for the dialog to close.
  if (FDm->LoggingIn()) return;
  TfrmConfig dialog(this);
  dialog.edLeft->setValue(FCaptureRect.Left);
  dialog.edTop->setValue(FCaptureRect.Top);
  dialog.edRight->setValue(FCaptureRect.Right);
  dialog.edBottom->setValue(FCaptureRect.Bottom);
  dialog.chFull->setChecked(FFullScreen);
  dialog.chWide->setChecked(FDm->Wideband());
  if (dialog.exec() != QDialog::Accepted) return;
  FCaptureRect = {dialog.edLeft->value(), dialog.edTop->value(), dialog.edRight->value(), dialog.edBottom->value()};
  FFullScreen = dialog.chFull->isChecked();
  uint8_t bytes[16];
  EncodeRect(FCaptureRect, bytes);
  FDm->v.WriteBuffer(kScreenRectKey, bytes, sizeof bytes, false);
  FDm->v.WriteValue(kScreenFullKey, hx::Variant(FFullScreen), false);
  FDm->SetWideband(dialog.chWide->isChecked());
  FDm->v.WriteValue(kWidebandKey, hx::Variant(FDm->Wideband()), false);
}

void TfrmMain::mnuPointClick() { FDm->SetPointing(mnuPoint->isChecked()); }

void TfrmMain::Close1Click() { close(); }

void TfrmMain::SpeedButton1Click() { Memo1->clear(); }

// ---- Voice and microphone ---------------------------------------------------------------------------

void TfrmMain::btnStartVClick() {
  FDm->StartVoice();
  FVoiceOn = true;
}

void TfrmMain::btnStopVClick() {
  FDm->StopVoice();
  FVoiceOn = false;
}

void TfrmMain::btnVoiceGiveClick() {
  if (lbUser->currentIndex() < 0) return;
  std::string name = ToStd(lbUser->currentText());
  FDm->StopVoice();
  // The student learns before it goes on the air that its frames are read.
  FDm->AnnounceWideband(name);
  FDm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive(name));
  btnVoiceGive->setEnabled(false);
  btnVoiceBack->setEnabled(true);
  lblUser->setText(FromStd(name));
}

void TfrmMain::btnVoiceBackClick() {
  lblUser->clear();
  FDm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceTakeBack());
  btnVoiceGive->setEnabled(true);
  btnVoiceBack->setEnabled(false);
  lblUser->clear();
  if (FVoiceOn) FDm->StartVoice();
}

// ---- Screen -----------------------------------------------------------------------------------------

void TfrmMain::btnScreenClick() {
  // A press while the desktop still asks the teacher about the last one.
  if (FCapture->Busy()) return;
  SetStatus(QString());

  // 1. The picture. The portal's dialog may be up meanwhile, the console
  // running; a teacher who declines it is told so, and nothing is sent.
  hx::TBitmap24 bitmap;
  try {
    if (FOptions.capture)
      bitmap = FOptions.capture(FFullScreen, FCaptureRect);
    else
      bitmap = FCapture->Grab({FFullScreen, FCaptureRect});
  } catch (const hx::EScreenCaptureCancelled&) {
    SetStatus(kSharingCancelled);
    return;
  }
  // Logged out while the desktop asked: there is nobody to send it to.
  if (!FDm->r->Connected()) return;
  SendPicture(bitmap);
}

size_t TfrmMain::SendPicture(const hx::TBitmap24& bitmap) {
  hx::Variant payload;
  // 7. Whatever happens: both streams emptied, the payload released.
  struct TCleanup {
    TfrmMain* self;
    hx::Variant& payload;
    ~TCleanup() {
      self->FPackedStream->SetSize(0);
      payload = hx::Variant();
      self->FBitmapStream->SetSize(0);
    }
  } cleanup{this, payload};
  if (!FDm->r->Connected()) return 0;
  // 2-4. As a compressed BMP, as it is when its packets fit the server's
  // limit, otherwise scaled down until they do: a longer packet would make
  // the server drop the console.
  TPictureFit fit = FitPicture(
      bitmap, lumora::kMaxPacket,
      [this](const hx::Variant& candidate) { return PicturePacketSizes(*FDm->r, candidate).Largest(); },
      *FBitmapStream, *FPackedStream);
  if (!fit.Fits()) {
    const std::string size = std::to_string(fit.width) + " \u00D7 " + std::to_string(fit.height) + " pixels";
    ShowError("The screen picture cannot be sent: " + (fit.scaled ? "even scaled down to " + size : "at " + size) +
              " it is larger than the class's limit of " + GroupedDigits(lumora::kMaxPacket) +
              " bytes, and it cannot be made smaller. Choose a smaller capture area under General > Config... "
              "and send it again.");
    return 0;
  }
  payload = std::move(fit.payload);
  const size_t bytes = payload.Bytes().size();
  // 5-6. To the students, then to the server for those who come later.
  FDm->r->BroadcastMsg(std::string(lumora::kMsgPic), payload, "");
  FDm->r->SendClientMsg(std::string(lumora::kMsgVPict), payload);
  if (fit.scaled && !FLive) SetStatus(ScaledPictureStatus(fit.width, fit.height));
  return bytes * 2;
}

// ---- Live screen ------------------------------------------------------------------------------

void TfrmMain::btnLiveClick() {
  if (btnLive->isChecked())
    StartLive();
  else
    StopLive(true);
}

void TfrmMain::StartLive() {
  if (FLive) return;
  // A press while the desktop still asks the teacher about a picture.
  if (FCapture->Busy() || !FDm->r->Connected()) {
    btnLive->setChecked(false);
    return;
  }
  SetStatus(QString());
  TLiveSender::TCallbacks callbacks;
  callbacks.sendFrame = [this](std::vector<uint8_t> frame) {
    if (FDm->r->Connected())
      FDm->r->SendClientMsg(std::string(lumora::kMsgLive), hx::Variant::ByteArray(std::move(frame)));
  };
  callbacks.sendPicture = [this](const hx::TBitmap24& screen) { return SendPicture(screen); };
  callbacks.pointer = [this]() -> std::pair<int32_t, int32_t> {
    if (!FDm->Pointing()) return {lumora::kNoPointer, lumora::kNoPointer};
    const TPoint p = CursorPos();
    return {p.x, p.y};
  };
  callbacks.status = [this](const std::string& text) { SetStatus(FromStd(text)); };
  FLive = std::make_unique<TLiveSender>(std::move(callbacks));
  btnLive->setChecked(true);
  try {
    FCapture->StartStream({FFullScreen, FCaptureRect}, kLiveMaxFramesPerSecond, [this](const hx::TBitmap24& frame) {
      if (FLive) FLive->Frame(frame);
    });
  } catch (const hx::EScreenCaptureCancelled&) {
    FLive.reset();
    btnLive->setChecked(false);
    SetStatus(kSharingCancelled);
  } catch (...) {
    FLive.reset();
    btnLive->setChecked(false);
    throw;
  }
}

void TfrmMain::StopLive(bool sendEnd) {
  FCapture->StopStream();
  btnLive->setChecked(false);
  if (!FLive) return;
  std::unique_ptr<TLiveSender> live = std::move(FLive);
  if (sendEnd && FDm->r->Connected()) live->Finish();
  SetStatus(QString());
}

void TfrmMain::LiveAnswered(uint32_t sequence, bool refused) {
  if (FLive) FLive->Answered(sequence, refused);
}
}  // namespace lmadmin

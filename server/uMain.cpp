#include "uMain.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <cstdio>

#include "ClassDiscovery.h"
#include "HxVariant.h"
#include "JoinInfo.h"
#include "Logo.h"
#include "MainLoop.h"
#include "PasswordEdit.h"
#include "ServerArgs.h"
#include "ServerIdentity.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"
#include "uUtils.h"

namespace lumora {

namespace {

QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string ToStd(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

const char* TfrmMain::WebSite() { return "https://www.example.com/lumora"; }

// ---- FormCreate ---------------------------------------------------------------------------

TfrmMain::TfrmMain(TMainOptions options, QWidget* parent)
    : QWidget(parent), lt(options.trayAvailable), FOptions(std::move(options)) {
  if (FOptions.folder.empty()) FOptions.folder = ProgramFolder();
  CreateControls();

  // 1-2. The settings file and the stored password. A file that cannot be
  // opened is reported and left untouched; the server still works, but the
  // password is not kept this time.
  v.SetFileName(JoinPath(FOptions.folder, kSettingsFileName));
  try {
    v.Open(false);
    edPwd->setText(FromStd(hx::VarToStr(v.ReadValue(kPasswordKey, hx::Variant(std::string())))));
  } catch (const std::exception& e) {
    ShowError(QString("%1: %2").arg(FromStd(v.FileName()), FromStd(e.what())));
  }

  // The encryption: the command line's choice, else the stored one, else on.
  std::optional<hx::ThxTlsMode> tls = FOptions.tls;
  if (!tls && v.IsOpen())
    tls = ParseTlsMode(hx::VarToStr(v.ReadValue(kTlsKey, hx::Variant(std::string()))));
  cbTls->setCurrentIndex(cbTls->findData(static_cast<int>(tls.value_or(hx::tlsOn))));
  // The class's name: the command line's, else the stored one, else the
  // host name (shown as the field's placeholder).
  std::string className = FOptions.className.value_or(std::string());
  if (!FOptions.className && v.IsOpen()) className = hx::VarToStr(v.ReadValue(kClassNameKey, hx::Variant(std::string())));
  edClass->setText(FromStd(className));
  edClass->setPlaceholderText(FromStd(LocalHostName()));
  // The server's identity is made at the first start and read at every
  // later one, so that its fingerprint stays what the clients pinned.
  try {
    TServerIdentity identity = LoadOrMakeServerIdentity(FOptions.folder);
    FTlsContext = hx::TTlsContext::Server(identity.identity.certificatePem, identity.identity.privateKeyPem);
    FFingerprint = identity.fingerprint;
    const std::string grouped = hx::FormatFingerprint(FFingerprint);
    // Eight groups a line.
    edFingerprint->setText(FromStd(grouped.substr(0, 39) + "\n" + grouped.substr(40)));
  } catch (const std::exception& e) {
    edFingerprint->setText("not available");
    ShowError(QString("The server's certificate can not be used, so the channels can not be encrypted: %1")
                  .arg(FromStd(e.what())));
  }

  // 3. The data module, then the lock around the count display.
  FDm = std::make_unique<Tdm>(FOptions.folder);
  FDm->hx->ConnectProp().SetPort(FOptions.messagePort);
  FDm->hxAudio->ConnectProp().SetPort(FOptions.audioPort);
  FCountLock = std::make_unique<std::mutex>();
  FDm->SetView(this);

  // 4.
  UpdateControls();
}

void TfrmMain::CreateControls() {
  setWindowTitle("Lumora Server");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(285, 350);
  const QPixmap logo = DrawLogo(64);
  setWindowIcon(QIcon(logo));

  GroupBox1 = new QGroupBox("Admin information", this);
  GroupBox1->setGeometry(8, 4, 269, 112);

  Image1 = new QLabel(GroupBox1);
  Image1->setGeometry(12, 22, 44, 44);
  Image1->setPixmap(DrawLogo(44));

  Label4 = new QLabel("Lumora", GroupBox1);
  Label4->setGeometry(66, 30, 190, 26);
  QFont brand("serif");
  brand.setStyleHint(QFont::Serif);
  brand.setPixelSize(16);
  brand.setBold(true);
  brand.setItalic(true);
  Label4->setFont(brand);
  QPalette blue = Label4->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  Label4->setPalette(blue);

  Label1 = new QLabel("User id :        admin", GroupBox1);
  Label1->setGeometry(12, 68, 200, 16);

  Label2 = new QLabel("&Password:", GroupBox1);
  Label2->setGeometry(12, 88, 66, 18);
  edPwd = new QLineEdit(GroupBox1);
  edPwd->setGeometry(80, 86, 132, 20);
  // The password is masked; the button next to it reveals it on demand.
  Label2->setBuddy(edPwd);
  btnReveal = hx::AddRevealButton(edPwd, GroupBox1, {216, 86, 44, 20});

  btnStart = new QPushButton("&Start", this);
  btnStart->setGeometry(8, 124, 62, 25);
  btnStop = new QPushButton("S&top", this);
  btnStop->setGeometry(77, 124, 62, 25);
  btnHide = new QPushButton("&Hide", this);
  btnHide->setGeometry(146, 124, 62, 25);
  btnCLose = new QPushButton("Close", this);
  btnCLose->setGeometry(215, 124, 62, 25);
  connect(btnStart, &QPushButton::clicked, this, [this] { btnStartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnHide, &QPushButton::clicked, this, [this] { btnHideClick(); });
  connect(btnCLose, &QPushButton::clicked, this, [this] { btnCLoseClick(); });

  Label3 = new QLabel("Users:", this);
  Label3->setGeometry(8, 162, 44, 20);
  edUserCnt = new QLineEdit("0", this);
  edUserCnt->setGeometry(56, 160, 60, 22);
  edUserCnt->setReadOnly(true);
  edUserCnt->setFocusPolicy(Qt::NoFocus);
  edUserCnt->setFrame(false);
  edUserCnt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont bold = edUserCnt->font();
  bold.setBold(true);
  edUserCnt->setFont(bold);

  lblTls = new QLabel("&Encryption:", this);
  lblTls->setGeometry(130, 162, 72, 20);
  cbTls = new QComboBox(this);
  cbTls->setGeometry(205, 160, 72, 22);
  cbTls->addItem("on", static_cast<int>(hx::tlsOn));
  cbTls->addItem("required", static_cast<int>(hx::tlsRequired));
  cbTls->addItem("off", static_cast<int>(hx::tlsOff));
  cbTls->setToolTip(
      "on: encrypted and plain students alike, the teacher encrypted only\n"
      "required: encrypted connections only\n"
      "off: nothing is encrypted, the teacher's password included");
  lblTls->setBuddy(cbTls);

  // What a teacher reads out for the consoles and student programs to
  // compare with the fingerprint they show.
  lblFingerprint = new QLabel("Fingerprint:", this);
  lblFingerprint->setGeometry(8, 190, 70, 16);
  edFingerprint = new QLabel(this);
  edFingerprint->setGeometry(8, 206, 269, 30);
  QFont fixed("monospace");
  fixed.setStyleHint(QFont::Monospace);
  fixed.setPixelSize(11);
  edFingerprint->setFont(fixed);
  edFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);

  // The name students see in their list of classes, and where they join.
  lblClass = new QLabel("C&lass name:", this);
  lblClass->setGeometry(8, 242, 72, 20);
  edClass = new QLineEdit(this);
  edClass->setGeometry(80, 240, 197, 22);
  edClass->setMaxLength(static_cast<int>(kMaxClassNameBytes));
  edClass->setToolTip("The name students see in their list of classes on this network");
  lblClass->setBuddy(edClass);
  lblJoin = new QLabel("Students join at:", this);
  lblJoin->setGeometry(8, 268, 269, 16);
  edJoin = new QLabel(this);
  edJoin->setGeometry(8, 284, 269, 42);
  edJoin->setWordWrap(true);
  edJoin->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  edJoin->setTextInteractionFlags(Qt::TextSelectableByMouse);

  ESBUrlLabel1 = new QLabel(this);
  ESBUrlLabel1->setGeometry(8, 328, 269, 18);
  ESBUrlLabel1->setText(QString("<a href=\"%1\">%1</a>").arg(WebSite()));
  ESBUrlLabel1->setTextFormat(Qt::RichText);
  ESBUrlLabel1->setOpenExternalLinks(true);

  lt.SetHint("Lumora");
  lt.SetIcon(QIcon(logo));
  lt.OnDblClick = [this] { ltDblClick(); };
  if (!lt.Available())
    btnHide->setToolTip("This desktop has no notification area: Hide minimizes the window instead");
}

// ---- FormDestroy --------------------------------------------------------------------------

TfrmMain::~TfrmMain() {
  // 1. The password typed last is kept, whether or not it was ever used.
  if (v.IsOpen()) {
    try {
      v.WriteValue(kPasswordKey, hx::Variant(ToStd(edPwd->text())), false);
      v.WriteValue(kTlsKey, hx::Variant(std::string(TlsModeName(TlsMode()))), false);
      v.WriteValue(kClassNameKey, hx::Variant(ToStd(edClass->text().trimmed())), false);
      v.Close(false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Lumora: can not store the password in %s: %s\n", v.FileName().c_str(), e.what());
    }
  }
  // 2-3. Stop both servers. Stopping closes every connection on this thread
  // before it returns, their disconnect events included; the requests still
  // running on the users' workers are waited for when the data module frees
  // the servers, below.
  try {
    FDm->StopServer();
  } catch (...) {
  }
  UpdateControls();
  // 4. The lock goes first; the data module is detached from it before (the
  // detach waits for a count update in progress).
  FDm->SetView(nullptr);
  FCountLock.reset();
  FDm.reset();
}

// ---- Controls -------------------------------------------------------------------------------

void TfrmMain::UpdateControls() {
  const bool active = FDm && FDm->hx->Active();
  lt.SetActive(active);
  edPwd->setEnabled(!active);
  cbTls->setEnabled(!active);
  edClass->setEnabled(!active);
  ShowJoinInfo();
  btnStart->setEnabled(!active);
  btnStop->setEnabled(active);
  btnHide->setEnabled(active);
  if (FCountLock) {
    std::lock_guard<std::mutex> lock(*FCountLock);
    FShownCount = 0;
  }
  edUserCnt->setText("0");
}

hx::ThxTlsMode TfrmMain::TlsMode() const { return static_cast<hx::ThxTlsMode>(cbTls->currentData().toInt()); }

void TfrmMain::btnStartClick() {
  try {
    FDm->SetTls(TlsMode(), FTlsContext);
    FDm->SetDiscovery({FOptions.announce, ToStd(edClass->text().trimmed()), FFingerprint});
    FDm->StartServer(ToStd(edPwd->text()));
  } catch (const std::exception& e) {
    ShowError(FromStd(e.what()));
    return;  // the window keeps the state it showed before the click
  }
  UpdateControls();
}

void TfrmMain::btnStopClick() {
  try {
    FDm->StopServer();
  } catch (const std::exception& e) {
    ShowError(FromStd(e.what()));
    return;
  }
  UpdateControls();
}

void TfrmMain::btnHideClick() {
  lt.SetActive(FDm->hx->Active());
  if (!lt.Active()) return;  // hides only while the servers run
  if (lt.Available()) {
    hide();
  } else {
    showMinimized();  // nothing would bring a hidden window back
  }
}

void TfrmMain::btnCLoseClick() { close(); }

void TfrmMain::ltDblClick() {
  lt.SetActive(false);
  showNormal();
  raise();
  activateWindow();
}

void TfrmMain::ShowUserCount(int count) {
  // Called with FCountLock held. The value is kept under the lock and the
  // widget reads the latest one, so updates that reach the GUI thread in any
  // order still end with the newest count.
  FShownCount = count;
  if (hx::IsMainThread()) {
    edUserCnt->setText(QString::number(count));
  } else {
    QMetaObject::invokeMethod(this, [this] { RefreshUserCount(); }, Qt::QueuedConnection);
  }
}

void TfrmMain::RefreshUserCount() {
  if (!FCountLock) return;
  int count;
  {
    std::lock_guard<std::mutex> lock(*FCountLock);
    count = FShownCount;
  }
  edUserCnt->setText(QString::number(count));
}

void TfrmMain::ShowJoinInfo() {
  if (!FDm || !FDm->hx->Active()) {
    edJoin->setText("Start the server; the addresses appear here.");
    return;
  }
  const std::string className = FOptions.announce ? FitClassName(ToStd(edClass->text().trimmed())) : std::string();
  edJoin->setText(FromStd(JoinText(className, LocalHostName(), LocalAddresses(), FDm->hxNative2->BoundPort())));
}

void TfrmMain::ShowError(const QString& text) {
  FLastError = text;
  std::fprintf(stderr, "Lumora: %s\n", text.toUtf8().constData());
  auto* box = new QMessageBox(QMessageBox::Critical, "Lumora Server", text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace lumora

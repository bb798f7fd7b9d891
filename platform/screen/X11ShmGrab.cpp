/*
 * Opens its own XCB connection, a shared-memory segment the size of the root window at 4 bytes per
 * pixel, and, where the display has DAMAGE, a damage object on the root. Open fills a TImpl step
 * by step and returns null at the first step that fails, and the TImpl destructor then releases
 * whatever was already set up. Damaged drains the event queue into a sticky flag. Grab clears that
 * flag, copies the whole root into the segment and lets FrameToBitmap cut out the area.
 */
#include "X11ShmGrab.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "VideoFrame.h"

namespace hx {

struct TX11ShmGrab::TImpl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int32_t width = 0;
  int32_t height = 0;
  int shmId = -1;
  uint8_t* memory = nullptr;
  xcb_shm_seg_t segment = 0;
  bool damage = false;
  uint8_t damageEvent = 0;  // the first event code of DAMAGE
  xcb_damage_damage_t damageId = 0;
  bool damaged = true;      // nothing grabbed yet

  // Undoes only the steps Open reached. The damage object and the attachment are released over the
  // connection, which is flushed before it closes; then the mapping goes, and the segment id too
  // if Open had not already marked it for removal.
  ~TImpl() {
    if (connection) {
      if (damageId) xcb_damage_destroy(connection, damageId);
      if (segment) xcb_shm_detach(connection, segment);
      xcb_flush(connection);
      xcb_disconnect(connection);
    }
    if (memory) shmdt(memory);
    if (shmId >= 0) shmctl(shmId, IPC_RMID, nullptr);
  }
};

std::unique_ptr<TX11ShmGrab> TX11ShmGrab::Open() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return nullptr;
  auto impl = std::make_unique<TImpl>();
  int screenNumber = 0;
  // screenNumber comes back as the screen the display string names, for example 1 for ":0.1", and
  // the loop below walks the roots to it.
  impl->connection = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(impl->connection)) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(impl->connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem || screens.data->root_depth < 24) return nullptr;  // 32-bit pixels only
  impl->root = screens.data->root;
  impl->width = screens.data->width_in_pixels;
  impl->height = screens.data->height_in_pixels;

  xcb_shm_query_version_reply_t* shm =
      xcb_shm_query_version_reply(impl->connection, xcb_shm_query_version(impl->connection), nullptr);
  if (!shm) return nullptr;
  free(shm);
  // Example: a 1920 by 1080 root needs 1920 * 1080 * 4 = 8,294,400 bytes. Every Grab requests this
  // same width and height.
  const size_t bytes = static_cast<size_t>(impl->width) * static_cast<size_t>(impl->height) * 4;
  impl->shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (impl->shmId < 0) return nullptr;
  void* memory = shmat(impl->shmId, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) return nullptr;
  impl->memory = static_cast<uint8_t*>(memory);
  impl->segment = xcb_generate_id(impl->connection);
  xcb_generic_error_t* error =
      xcb_request_check(impl->connection, xcb_shm_attach_checked(impl->connection, impl->segment, impl->shmId, 0));
  if (error) {
    free(error);
    // Zeroed so the destructor does not detach what was never attached.
    impl->segment = 0;
    return nullptr;
  }
  // The segment goes away with the last process that detaches it, even if
  // this one ends without its destructor.
  shmctl(impl->shmId, IPC_RMID, nullptr);
  impl->shmId = -1;

  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(impl->connection, &xcb_damage_id);
  if (damage && damage->present) {
    xcb_damage_query_version_reply_t* version =
        xcb_damage_query_version_reply(impl->connection, xcb_damage_query_version(impl->connection, 1, 1), nullptr);
    if (version) {
      free(version);
      impl->damageEvent = damage->first_event;
      impl->damageId = xcb_generate_id(impl->connection);
      xcb_damage_create(impl->connection, impl->damageId, impl->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      xcb_flush(impl->connection);
      impl->damage = true;
    }
  }
  return std::unique_ptr<TX11ShmGrab>(new TX11ShmGrab(std::move(impl)));
}

TX11ShmGrab::TX11ShmGrab(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TX11ShmGrab::~TX11ShmGrab() = default;

TScreenPoint TX11ShmGrab::Size() const { return {FImpl->width, FImpl->height}; }

bool TX11ShmGrab::Damaged() {
  if (!FImpl->damage) return true;
  while (xcb_generic_event_t* event = xcb_poll_for_event(FImpl->connection)) {
    // Masking the top bit counts DAMAGE events sent by SendEvent as well; every other event is
    // dropped.
    if ((event->response_type & 0x7F) == FImpl->damageEvent + XCB_DAMAGE_NOTIFY) FImpl->damaged = true;
    free(event);
  }
  return FImpl->damaged;
}

TBitmap24 TX11ShmGrab::Grab(const TCaptureArea& area) {
  if (FImpl->damage) {
    // Whatever is drawn from here on is reported again.
    Damaged();
    // Pending events are drained first, so a notify already queued for drawing that this copy
    // includes cannot mark the next tick. Drawing after the subtract is reported anew.
    xcb_damage_subtract(FImpl->connection, FImpl->damageId, XCB_NONE, XCB_NONE);
    FImpl->damaged = false;
  }
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
      FImpl->connection,
      xcb_shm_get_image(FImpl->connection, FImpl->root, 0, 0, static_cast<uint16_t>(FImpl->width),
                        static_cast<uint16_t>(FImpl->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, FImpl->segment, 0),
      &error);
  if (!reply) {
    free(error);
    // Left set so the next tick tries again instead of waiting for new drawing.
    FImpl->damaged = true;
    throw EScreenCapture("The screen could not be captured: the X server refused the shared-memory copy.");
  }
  free(reply);
  TVideoFrame frame;
  frame.Data = FImpl->memory;
  frame.Width = FImpl->width;
  frame.Height = FImpl->height;
  frame.Stride = FImpl->width * 4;
  frame.Layout = TPixelLayout::BGRx;
  // FrameToBitmap cuts the area out of the whole root and raises EScreenCapture when nothing of it
  // is on the root.
  return FrameToBitmap(frame, area);
}

}  // namespace hx

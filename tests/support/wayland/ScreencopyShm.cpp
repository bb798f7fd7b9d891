// Preloaded into xdg-desktop-portal-wlr of the test session only, so that it
// streams the screen of a desktop without a GPU.
//
// The test desktop is sway on its headless backend with the software
// (pixman) renderer, as the machines have no GPU. Its wlr-screencopy frames
// then offer shared-memory buffers only: the "buffer" event, and no
// "linux_dmabuf" event before "buffer_done". xdg-desktop-portal-wlr 0.7.0
// refuses every screen cast in that case ("unable to receive a valid format
// from wlr_screencopy"): its check reads its own portal interface version
// where the screencopy version was meant, and so demands a DMA-BUF format.
//
// This library wraps the listener of each screencopy frame: when "buffer_done"
// comes without a "linux_dmabuf" event, the portal first hears one with the
// shared-memory buffer's format and size. The portal can allocate no DMA-BUF
// without a GPU either, so it offers PipeWire shared memory alone and copies
// the screen into it, as it would with the check mended. Nothing else is
// touched.
#include <dlfcn.h>
#include <wayland-client-core.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using TImplementation = void (*)(void);
using TAddListener = int (*)(wl_proxy*, TImplementation*, void*);
using TDestroy = void (*)(wl_proxy*);

// zwlr_screencopy_frame_v1 events, in the protocol's order.
enum : int { kBuffer, kFlags, kReady, kFailed, kDamage, kLinuxDmabuf, kBufferDone, kEventCount };

using TBufferEvent = void (*)(void*, wl_proxy*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
using TDmabufEvent = void (*)(void*, wl_proxy*, uint32_t format, uint32_t width, uint32_t height);
using TDoneEvent = void (*)(void*, wl_proxy*);
using TFlagsEvent = void (*)(void*, wl_proxy*, uint32_t flags);
using TReadyEvent = void (*)(void*, wl_proxy*, uint32_t secondsHigh, uint32_t secondsLow, uint32_t nanoseconds);
using TDamageEvent = void (*)(void*, wl_proxy*, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// wl_shm formats are DRM fourcc codes except the first two.
uint32_t FourccOfShm(uint32_t format) {
  if (format == 0) return 0x34325241;  // 'AR24', ARGB8888
  if (format == 1) return 0x34325258;  // 'XR24', XRGB8888
  return format;
}

// One per frame: our handlers, the portal's listener and data, what the
// frame announced.
struct TFrameHook {
  TImplementation handlers[kEventCount];
  TImplementation* original;
  void* data;
  uint32_t format = 0, width = 0, height = 0;
  bool dmabuf = false;
};

std::mutex gLock;
std::unordered_map<wl_proxy*, TFrameHook*> gHooks;

void Buffer(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
  auto* hook = static_cast<TFrameHook*>(data);
  hook->format = format;
  hook->width = width;
  hook->height = height;
  reinterpret_cast<TBufferEvent>(hook->original[kBuffer])(hook->data, frame, format, width, height, stride);
}

// The other events pass through with the portal's data.
void Flags(void* data, wl_proxy* frame, uint32_t flags) {
  auto* hook = static_cast<TFrameHook*>(data);
  reinterpret_cast<TFlagsEvent>(hook->original[kFlags])(hook->data, frame, flags);
}

void Ready(void* data, wl_proxy* frame, uint32_t secondsHigh, uint32_t secondsLow, uint32_t nanoseconds) {
  auto* hook = static_cast<TFrameHook*>(data);
  reinterpret_cast<TReadyEvent>(hook->original[kReady])(hook->data, frame, secondsHigh, secondsLow, nanoseconds);
}

void Failed(void* data, wl_proxy* frame) {
  auto* hook = static_cast<TFrameHook*>(data);
  reinterpret_cast<TDoneEvent>(hook->original[kFailed])(hook->data, frame);
}

void Damage(void* data, wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  auto* hook = static_cast<TFrameHook*>(data);
  reinterpret_cast<TDamageEvent>(hook->original[kDamage])(hook->data, frame, x, y, width, height);
}

void LinuxDmabuf(void* data, wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height) {
  auto* hook = static_cast<TFrameHook*>(data);
  hook->dmabuf = true;
  reinterpret_cast<TDmabufEvent>(hook->original[kLinuxDmabuf])(hook->data, frame, format, width, height);
}

void BufferDone(void* data, wl_proxy* frame) {
  auto* hook = static_cast<TFrameHook*>(data);
  if (!hook->dmabuf && hook->width > 0)
    reinterpret_cast<TDmabufEvent>(hook->original[kLinuxDmabuf])(hook->data, frame, FourccOfShm(hook->format),
                                                                   hook->width, hook->height);
  reinterpret_cast<TDoneEvent>(hook->original[kBufferDone])(hook->data, frame);
}

}  // namespace

extern "C" int wl_proxy_add_listener(wl_proxy* proxy, TImplementation* implementation, void* data) {
  static auto add = reinterpret_cast<TAddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  if (std::strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0 ||
      wl_proxy_get_version(proxy) < 3)
    return add(proxy, implementation, data);
  auto* hook = new TFrameHook{};
  hook->handlers[kBuffer] = reinterpret_cast<TImplementation>(&Buffer);
  hook->handlers[kFlags] = reinterpret_cast<TImplementation>(&Flags);
  hook->handlers[kReady] = reinterpret_cast<TImplementation>(&Ready);
  hook->handlers[kFailed] = reinterpret_cast<TImplementation>(&Failed);
  hook->handlers[kDamage] = reinterpret_cast<TImplementation>(&Damage);
  hook->handlers[kLinuxDmabuf] = reinterpret_cast<TImplementation>(&LinuxDmabuf);
  hook->handlers[kBufferDone] = reinterpret_cast<TImplementation>(&BufferDone);
  hook->original = implementation;
  hook->data = data;
  {
    std::lock_guard<std::mutex> lock(gLock);
    gHooks[proxy] = hook;
  }
  return add(proxy, hook->handlers, hook);
}

extern "C" void wl_proxy_destroy(wl_proxy* proxy) {
  static auto destroy = reinterpret_cast<TDestroy>(dlsym(RTLD_NEXT, "wl_proxy_destroy"));
  TFrameHook* hook = nullptr;
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (auto found = gHooks.find(proxy); found != gHooks.end()) {
      hook = found->second;
      gHooks.erase(found);
    }
  }
  destroy(proxy);
  delete hook;
}

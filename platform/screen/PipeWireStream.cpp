// The PipeWire consumer: format negotiation (raw video in the byte orders we
// convert, memory buffers only, header, crop and cursor metadata), the
// newest buffer kept, and conversion under the thread loop's lock.
#include "PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "VideoFrame.h"

namespace hx {

namespace {

// Cursor metadata with a bitmap of up to w x h 32-bit pixels; the stream
// asks for room for one, so that desktops which send the bitmap with the
// position do not leave the position out.
constexpr int32_t CursorMetaSize(int32_t w, int32_t h) {
  // The size is the cursor struct plus the bitmap header plus 4 bytes a pixel; for the 64 x 64
  // default that is the two headers plus 16384 bytes.
  return static_cast<int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

// The formats we convert, best first, and their byte orders.
struct TFormatLayout {
  spa_video_format format;
  TPixelLayout layout;
};
// Order matters: the first entry becomes the default of the EnumFormat choice, and each alpha
// format maps to its x layout, so its alpha byte is read as the padding byte.
constexpr TFormatLayout kFormats[] = {
    {SPA_VIDEO_FORMAT_BGRx, TPixelLayout::BGRx}, {SPA_VIDEO_FORMAT_BGRA, TPixelLayout::BGRx},
    {SPA_VIDEO_FORMAT_RGBx, TPixelLayout::RGBx}, {SPA_VIDEO_FORMAT_RGBA, TPixelLayout::RGBx},
    {SPA_VIDEO_FORMAT_xRGB, TPixelLayout::xRGB}, {SPA_VIDEO_FORMAT_ARGB, TPixelLayout::xRGB},
    {SPA_VIDEO_FORMAT_xBGR, TPixelLayout::xBGR}, {SPA_VIDEO_FORMAT_ABGR, TPixelLayout::xBGR},
    {SPA_VIDEO_FORMAT_BGR, TPixelLayout::BGR},   {SPA_VIDEO_FORMAT_RGB, TPixelLayout::RGB},
};

// A linear search; nothing for a format outside the table, which Convert then reports as
// unreadable.
std::optional<TPixelLayout> LayoutOf(uint32_t format) {
  for (const TFormatLayout& f : kFormats)
    if (f.format == format) return f.layout;
  return std::nullopt;
}

// The EnumFormat parameter: raw video of any size and rate in the formats above.
const spa_pod* BuildEnumFormat(spa_pod_builder& b) {
  // Sizes from 1 x 1 to 16384 x 16384 and rates from 0/1 to 1000/1 are offered, so the desktop's
  // own size and rate fall in range.
  spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{16384, 16384};
  spa_fraction rateDefault{30, 1}, rateMin{0, 1}, rateMax{1000, 1};
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  // An Enum choice lists its default first and then every allowed value, so the first format
  // appears twice.
  spa_pod_builder_id(&b, kFormats[0].format);  // the default
  for (const TFormatLayout& f : kFormats) spa_pod_builder_id(&b, f.format);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, sizeDefault.width, sizeDefault.height);
  spa_pod_builder_rectangle(&b, sizeMin.width, sizeMin.height);
  spa_pod_builder_rectangle(&b, sizeMax.width, sizeMax.height);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, rateDefault.num, rateDefault.denom);
  spa_pod_builder_fraction(&b, rateMin.num, rateMin.denom);
  spa_pod_builder_fraction(&b, rateMax.num, rateMax.denom);
  spa_pod_builder_pop(&b, &choice);
  // Popping the outer frame yields the finished object, which lives in the caller's builder buffer
  // and is valid only while that buffer is.
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A Meta parameter asking for one kind of metadata of a size (or a range).
const spa_pod* BuildMeta(spa_pod_builder& b, uint32_t type, int32_t size, int32_t min = 0, int32_t max = 0) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, type);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  // A max of 0 asks for exactly size bytes; otherwise size is the preferred value of a range from
  // min to max.
  if (max == 0) {
    spa_pod_builder_int(&b, size);
  } else {
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, size);
    spa_pod_builder_int(&b, min);
    spa_pod_builder_int(&b, max);
    spa_pod_builder_pop(&b, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// The Buffers parameter: memory the stream can map (no DMA-BUF, which would
// need a GPU to read), at least three, so that the desktop has two to fill
// while one is kept.
const spa_pod* BuildBuffers(spa_pod_builder& b) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  // Buffer counts: 4 preferred, at least 3, at most 16.
  spa_pod_builder_int(&b, 4);
  spa_pod_builder_int(&b, 3);
  spa_pod_builder_int(&b, 16);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
  // The flags allow only memfd and plain-pointer memory, both of which the stream maps for
  // reading.
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

void InitPipeWire() {
  // pw_init runs once per process, however many streams are made and from whichever thread.
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct TPipeWireStream::TImpl {
  // Lets the callbacks count frames in the owner's atomic FFrames.
  TPipeWireStream* owner = nullptr;
  std::function<void()> onChange;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};
  pw_core_events coreEvents{};
  pw_stream_events streamEvents{};

  // Guarded by the thread loop's lock.
  pw_buffer* held = nullptr;  // the newest frame, kept until a newer one comes
  int32_t width = 0, height = 0;
  // Nothing when the agreed format is outside kFormats.
  std::optional<TPixelLayout> layout;
  std::optional<TScreenPoint> cursor;
  // The first failure only; Fail ignores later ones.
  std::string failure;

  // Disconnects and frees what was made, in reverse order; no callback runs
  // afterwards.
  ~TImpl() {
    // Holding the lock keeps the loop thread out of the callbacks while the stream and core are
    // destroyed.
    if (loop) pw_thread_loop_lock(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    held = nullptr;
    if (loop) {
      pw_thread_loop_unlock(loop);
      // Stopped after the unlock and before the context and loop are freed, so its thread no
      // longer uses them.
      pw_thread_loop_stop(loop);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  void Fail(const std::string& text) {
    if (failure.empty()) failure = text;
  }

  static void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<TImpl*>(data);
    // Errors on other proxies are ignored; only the core's own error fails the stream.
    if (id != PW_ID_CORE) return;
    self->Fail(std::string("The screen-cast stream failed: PipeWire reports ") + (message ? message : spa_strerror(res)) +
               ".");
    self->onChange();
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<TImpl*>(data);
    // Only the error and unconnected states fail the stream and post news; every other state
    // returns without a notice.
    if (state == PW_STREAM_STATE_ERROR)
      self->Fail(std::string("The screen-cast stream failed: ") + (error ? error : "PipeWire reports an error") + ".");
    else if (state == PW_STREAM_STATE_UNCONNECTED)
      self->Fail("The desktop ended the screen-cast stream.");
    else
      return;
    self->onChange();
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<TImpl*>(data);
    // Other parameters, and a cleared format, are ignored.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    // An unparsable format leaves size and layout as they were and answers nothing.
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->width = static_cast<int32_t>(info.size.width);
    self->height = static_cast<int32_t>(info.size.height);
    // The size is the whole buffer's; a crop is applied per frame in Convert.
    self->layout = LayoutOf(info.format);

    // The four answering parameters are built into this 1024-byte stack buffer, which serves only
    // the update call below.
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[4];
    params[0] = BuildBuffers(b);
    params[1] = BuildMeta(b, SPA_META_Header, sizeof(spa_meta_header));
    params[2] = BuildMeta(b, SPA_META_VideoCrop, sizeof(spa_meta_region));
    // Room for a 64 x 64 cursor bitmap is preferred; anything from 1 x 1 to 1024 x 1024 is
    // accepted.
    params[3] = BuildMeta(b, SPA_META_Cursor, CursorMetaSize(64, 64), CursorMetaSize(1, 1), CursorMetaSize(1024, 1024));
    pw_stream_update_params(self->stream, params, 4);
  }

  static void OnRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<TImpl*>(data);
    // Convert must never read a buffer the stream has taken away, so a removed held buffer is
    // forgotten.
    if (self->held == buffer) self->held = nullptr;
  }

  // A buffer that carries a picture (a cursor-only update carries none).
  static bool HasPicture(const spa_buffer* buffer) {
    // Only the first data plane is looked at; it must be mapped, have a chunk and carry bytes.
    if (buffer->n_datas < 1 || buffer->datas[0].data == nullptr || buffer->datas[0].chunk == nullptr) return false;
    const spa_chunk* chunk = buffer->datas[0].chunk;
    if (chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
    auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    // A buffer without a header counts as intact.
    return header == nullptr || !(header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  }

  void ReadCursor(const spa_buffer* buffer) {
    auto* meta =
        static_cast<const spa_meta_cursor*>(spa_buffer_find_meta_data(buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // A buffer without cursor metadata leaves the last known position as it was.
    if (meta == nullptr) return;
    // An id of 0: no pointer over the shared screen.
    if (meta->id == 0)
      cursor.reset();
    else
      cursor = TScreenPoint{meta->position.x, meta->position.y};
  }

  static void OnProcess(void* data) {
    auto* self = static_cast<TImpl*>(data);
    pw_buffer* newest = nullptr;
    // Every waiting buffer is taken out in one pass, and the cursor is read from each, including
    // those without a picture.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      self->ReadCursor(b->buffer);
      if (!HasPicture(b->buffer)) {
        // A buffer without a picture goes straight back to the desktop.
        pw_stream_queue_buffer(self->stream, b);
        continue;
      }
      // Of several picture buffers in one pass only the last is kept; earlier ones are queued back
      // at once.
      if (newest) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (newest) {
      // The held buffer goes back only once a newer picture replaces it, so Convert always has the
      // last picture. Example: picture buffers A and B and a cursor-only C in one pass: C and A
      // are queued back, B becomes held and the count grows by one.
      if (self->held) pw_stream_queue_buffer(self->stream, self->held);
      self->held = newest;
      // One count per pass, however many pictures came in it.
      ++self->owner->FFrames;
    }
    // Called on every pass, also after a cursor-only update, so a pointer move is news too.
    self->onChange();
  }
};

TPipeWireStream::TPipeWireStream(int fd, uint32_t nodeId, std::function<void()> onChange)
    : FImpl(std::make_unique<TImpl>()) {
  InitPipeWire();
  TImpl& p = *FImpl;
  p.owner = this;
  p.onChange = std::move(onChange);
  p.coreEvents.version = PW_VERSION_CORE_EVENTS;
  p.coreEvents.error = &TImpl::OnCoreError;
  p.streamEvents.version = PW_VERSION_STREAM_EVENTS;
  p.streamEvents.state_changed = &TImpl::OnStateChanged;
  p.streamEvents.param_changed = &TImpl::OnParamChanged;
  p.streamEvents.remove_buffer = &TImpl::OnRemoveBuffer;
  p.streamEvents.process = &TImpl::OnProcess;

  // The loop's thread is started only once the context exists.
  p.loop = pw_thread_loop_new("lumora-screen", nullptr);
  if (p.loop) p.context = pw_context_new(pw_thread_loop_get_loop(p.loop), nullptr, 0);
  // Before pw_context_connect_fd the fd is still ours, so it is closed here.
  if (!p.loop || !p.context || pw_thread_loop_start(p.loop) < 0) {
    close(fd);
    FImpl.reset();
    throw EScreenCapture("The screen-cast stream could not be started: PipeWire could not be set up.");
  }
  // The loop thread already runs, so the core, the stream and the connect are made under its lock.
  pw_thread_loop_lock(p.loop);
  p.core = pw_context_connect_fd(p.context, fd, nullptr, 0);  // owns fd from here, also on failure
  if (p.core) {
    pw_core_add_listener(p.core, &p.coreListener, &p.coreEvents, &p);
    p.stream = pw_stream_new(p.core, "Lumora screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  }
  // Stays -1 when the core or the stream could not be made, which fails the constructor below.
  int connected = -1;
  if (p.stream) {
    pw_stream_add_listener(p.stream, &p.streamListener, &p.streamEvents, &p);
    uint8_t buffer[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[1] = {BuildEnumFormat(b)};
    // MAP_BUFFERS has PipeWire map each buffer so that datas[0].data can be read; AUTOCONNECT
    // links the stream to nodeId.
    connected = pw_stream_connect(p.stream, PW_DIRECTION_INPUT, nodeId,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  }
  pw_thread_loop_unlock(p.loop);
  if (connected < 0) {
    // Resetting runs ~TImpl, which destroys what was made and stops the loop before the exception
    // leaves.
    FImpl.reset();
    throw EScreenCapture("The screen-cast stream could not be started: PipeWire refused the connection to the "
                         "desktop's stream.");
  }
}

TPipeWireStream::~TPipeWireStream() = default;

std::optional<TBitmap24> TPipeWireStream::Convert(const TCaptureArea& area) {
  TImpl& p = *FImpl;
  // The lock is held for the whole conversion, so the loop thread cannot replace or return the
  // held buffer meanwhile; TUnlock releases it on every return and throw.
  pw_thread_loop_lock(p.loop);
  struct TUnlock {
    pw_thread_loop* loop;
    ~TUnlock() { pw_thread_loop_unlock(loop); }
  } unlock{p.loop};
  if (p.held == nullptr) return std::nullopt;
  if (!p.layout)
    throw EScreenCapture("The screen could not be captured: the desktop sends the screen in a pixel format "
                         "that cannot be read.");
  const spa_buffer* buffer = p.held->buffer;
  const spa_data& d = buffer->datas[0];
  TVideoFrame frame;
  frame.Layout = *p.layout;
  frame.Width = p.width;
  frame.Height = p.height;
  const int pixel = BytesPerPixel(frame.Layout);
  // A stride of 0 or less from the desktop is taken as packed rows: width times bytes per pixel.
  frame.Stride = d.chunk->stride > 0 ? d.chunk->stride : p.width * pixel;
  int64_t offset = d.chunk->offset;
  // A crop region: only that part of the buffer shows the screen.
  if (auto* crop = static_cast<const spa_meta_region*>(
          spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      crop && crop->region.size.width > 0 && crop->region.size.height > 0) {
    // The crop position is clamped into the buffer and its size cut to what remains. Example:
    // width 1920, crop x 100 and crop width 2000 give x 100 and a frame width of 1820.
    const int64_t x = std::clamp<int64_t>(crop->region.position.x, 0, p.width);
    const int64_t y = std::clamp<int64_t>(crop->region.position.y, 0, p.height);
    frame.Width = static_cast<int32_t>(std::min<int64_t>(crop->region.size.width, p.width - x));
    frame.Height = static_cast<int32_t>(std::min<int64_t>(crop->region.size.height, p.height - y));
    offset += y * frame.Stride + x * pixel;
  }
  // The rows must lie within the mapped buffer, whatever the desktop says.
  const int64_t needed = offset + int64_t{frame.Stride} * std::max(frame.Height - 1, 0) + int64_t{frame.Width} * pixel;
  // Example: offset 0, stride 7680, height 1080, width 1920 and 4 bytes a pixel need 7680 x 1079 +
  // 7680 = 8294400 bytes; a smaller maxsize raises, as does an empty width or height.
  if (frame.Width <= 0 || frame.Height <= 0 || needed > int64_t{d.maxsize})
    throw EScreenCapture("The screen could not be captured: the desktop sent a frame larger than its buffer.");
  frame.Data = static_cast<const uint8_t*>(d.data) + offset;
  return FrameToBitmap(frame, area);
}

TScreenPoint TPipeWireStream::FrameSize() const {
  pw_thread_loop_lock(FImpl->loop);
  // The format's size, before any crop.
  TScreenPoint size{FImpl->width, FImpl->height};
  pw_thread_loop_unlock(FImpl->loop);
  return size;
}

std::optional<TScreenPoint> TPipeWireStream::Cursor() const {
  pw_thread_loop_lock(FImpl->loop);
  // Copied under the lock, since the loop thread writes it.
  std::optional<TScreenPoint> cursor = FImpl->cursor;
  pw_thread_loop_unlock(FImpl->loop);
  return cursor;
}

std::string TPipeWireStream::Failure() const {
  pw_thread_loop_lock(FImpl->loop);
  std::string failure = FImpl->failure;
  pw_thread_loop_unlock(FImpl->loop);
  return failure;
}

}  // namespace hx

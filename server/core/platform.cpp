#include "server/core/platform.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_ask.H>

namespace Platform {
namespace {

void* threadTrampoline(void* arg) {
  std::unique_ptr<std::function<int()>> body(static_cast<std::function<int()>*>(arg));
  return reinterpret_cast<void*>(static_cast<intptr_t>((*body)()));
}

// The UI loop's state and the one box request that may be pending. Written by
// the UI thread (loop state, box done) and the posting thread (request).
struct UiState {
  std::mutex lock;
  std::condition_variable changed;
  bool loopRunning = false;
  bool loopEnded = false;
};
UiState& uiState() {
  static UiState state;
  return state;
}

struct BoxRequest {
  std::string caption;
  std::string text;
  bool done = false;
};

// Runs on the UI thread, from FLTK's awake queue.
void showBoxOnUiThread(void* data) {
  auto* request = static_cast<BoxRequest*>(data);
  fl_message_title(request->caption.c_str());
  fl_message_hotspot(0);
  fl_message_icon()->hide();  // an OK box without an icon
  fl_close = "OK";
  fl_message("%s", request->text.c_str());
  std::lock_guard<std::mutex> guard(uiState().lock);
  request->done = true;
  uiState().changed.notify_all();
}

}  // namespace

ThreadHandle startThread(std::function<int()> body) {
  ThreadHandle handle;
  auto* arg = new std::function<int()>(std::move(body));  // owned by the new thread
  if (pthread_create(&handle.id, nullptr, threadTrampoline, arg) == 0) {
    handle.started = true;
  } else {
    delete arg;
  }
  return handle;
}

int waitThread(ThreadHandle& handle) {
  if (!handle.started) return 0;
  void* result = nullptr;
  pthread_join(handle.id, &result);
  handle.started = false;
  return static_cast<int>(reinterpret_cast<intptr_t>(result));
}

void initUiThreading() {
  Fl::lock();  // the first call sets up FLTK's wake-up channel
  Fl::unlock();
}

void setUiLoopRunning(bool running) {
  std::lock_guard<std::mutex> guard(uiState().lock);
  uiState().loopRunning = running;
  if (!running) uiState().loopEnded = true;
  uiState().changed.notify_all();
}

void showMessageBox(const std::string& caption, const std::string& text) {
  BoxRequest request{caption, text};
  std::unique_lock<std::mutex> guard(uiState().lock);
  if (uiState().loopEnded) return;
  guard.unlock();
  Fl::lock();
  Fl::awake(showBoxOnUiThread, &request);
  Fl::unlock();
  guard.lock();
  // A UI loop that ends before showing the box must not leave us waiting.
  uiState().changed.wait(guard, [&] { return request.done || uiState().loopEnded; });
}

void exitProcess(int status) {
  // FLTK's lock is held by the UI thread whenever it is inside FLTK or a
  // frame; taking it here (it is recursive) keeps exit from tearing down the
  // manager underneath a frame in progress.
  Fl::lock();
  std::exit(status);
}

}  // namespace Platform

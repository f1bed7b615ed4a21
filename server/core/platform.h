// The one platform seam of skelcastServer: threads, the message box, process
// exit. (Sockets have their own thin layer in server/capture; INI files go
// through SimpleIni in settings.cpp.)
#pragma once

#include <functional>
#include <string>

#include <pthread.h>

namespace Platform {

// A started thread. Threads are never stopped or joined except the one the
// main thread waits for, so the handle is a plain id, safe to drop at exit.
struct ThreadHandle {
  pthread_t id{};
  bool started = false;
};

// Starts `body` on a new thread with the default stack size. Returns a handle
// with started == false when the thread could not be created.
ThreadHandle startThread(std::function<int()> body);

// Blocks until the thread ends; returns its exit code. A handle that was never
// started returns 0 at once.
int waitThread(ThreadHandle& handle);

// Call once on the main thread before the user-interface thread starts:
// enables FLTK's locking so other threads can hand work to the UI thread.
void initUiThreading();

// Marks the user-interface thread's event loop as running or ended; called by
// that thread only. While it runs, message boxes are shown there.
void setUiLoopRunning(bool running);

// Shows a modal box with one OK button and waits until it is dismissed. May be
// called from any thread but the UI thread: the box is posted to the UI thread
// (FLTK is not thread-safe). Without a running UI loop, returns at once.
void showMessageBox(const std::string& caption, const std::string& text);

// Ends the process with `status` through normal exit processing (static
// destructors run, the settings are written). From a thread other than the UI
// thread it first takes FLTK's lock so the UI is not mid-frame during exit.
[[noreturn]] void exitProcess(int status);

}  // namespace Platform

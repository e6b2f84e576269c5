/*
 * Runs a callable on a new pthread that has the requested stack size and the fixed thread name,
 * waits for it to end, and reports either why the thread could not be created or the text of any
 * exception the callable threw. A Job on the caller's stack carries the callable into the
 * trampoline and carries the exception text back out. It stays valid because the caller joins the
 * thread before it returns.
 */
#include "context_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace orvanta {
namespace {

struct Job {
    const std::function<void()>* work;
    std::optional<std::string> panic;
};

void* trampoline(void* arg) {
    auto* job = static_cast<Job*>(arg);
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        (*job->work)();
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown error";
    }
    return nullptr;
}

std::string os_error(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

ContextThreadOutcome run_on_context_thread(const std::function<void()>& work, std::size_t stack_size) {
    ContextThreadOutcome outcome;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        outcome.spawn_error = os_error(rc);
        return outcome;
    }
    Job job{&work, std::nullopt};
    pthread_t thread;
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    // The thread is created only if the stack size was accepted, so the single rc holds whichever
    // step failed first.
    if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        outcome.spawn_error = os_error(rc);
        return outcome;
    }
    pthread_join(thread, nullptr);
    outcome.panic = std::move(job.panic);
    return outcome;
}

}  // namespace orvanta

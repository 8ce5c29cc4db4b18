/*
 * Turns the build constants into one AppContext, lets a loopback API base switch on plain HTTP,
 * and answers which shell functions a window's page may call. The helper-thread builder either
 * returns a finished context by value or ends the process, so callers handle no error.
 * apply_api_base then changes that context in place, and shell_function_granted reads its two
 * grant lists.
 */
#include "shell/window/app_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "build_config.hpp"
#include "platform/shell.hpp"
#include "portal/api_base.hpp"

namespace tessaro {

AppContext build_app_context() {
  AppContext context;
  context.product_name = build::PRODUCT_NAME;
  context.version = build::VERSION;
  context.app_id = build::APP_ID;
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.updater.endpoints = {build::UPDATER_ENDPOINT};
  context.updater.public_key = build::UPDATER_PUBLIC_KEY;
  context.package = PackageInfo{
      .name = build::PRODUCT_NAME,
      .version = build::VERSION,
      .authors = "Pelora",
      .description = std::string("Pelora Tessaro: hands the agency's booking documents to ") + build::PORTAL_HOST,
      .package_name = "pelora-tessaro",
  };
  // The two lists are checked independently, so two windows and three functions grant six pairs; a
  // name added to either list combines with the whole other list.
  context.granted_windows = {std::string(kMainWindow), std::string(kDockWindow)};
  context.granted_shell_functions = {std::string(kShellListen), std::string(kShellCloseWindow),
                                     std::string(kShellAppVersion)};
  return context;
}

namespace {

constexpr std::size_t kHelperStack = 8 * 1024 * 1024;

// Lives on the starting thread's stack, which is sound only because that thread joins the helper
// before leaving the function.
struct HelperJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  std::string fault;
};

// An exception escaping a thread's start routine would terminate the process without the message,
// so it is carried back as text.
void* run_helper(void* arg) {
  auto* job = static_cast<HelperJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->fault = e.what();
  } catch (...) {
    job->fault = "unknown fault";
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context_on_helper_thread(const std::function<AppContext()>& build) {
  HelperJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread{};
  bool made = pthread_attr_init(&attr) == 0;
  if (made) {
    made = pthread_attr_setstacksize(&attr, kHelperStack) == 0 && pthread_create(&thread, &attr, run_helper, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!made) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  // The join has already ordered the helper's writes before this read, so no lock is needed.
  if (!job.result) {
    std::fprintf(stderr, "the generated context faulted during creation: %s\n", job.fault.c_str());
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors.
    std::_Exit(101);
  }
  return std::move(*job.result);
}

void apply_api_base(AppContext& context, std::string_view api_base) {
  // Only ever sets the flag; a later call with another base does not clear it.
  if (is_loopback_base(api_base)) context.updater.allow_plain_http = true;
}

bool shell_function_granted(const AppContext& context, std::string_view label, std::string_view function) {
  const auto has = [](const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };
  return has(context.granted_windows, label) && has(context.granted_shell_functions, function);
}

}  // namespace tessaro

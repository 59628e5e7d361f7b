#include "run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "commands/commands.hpp"
#include "config/app_context.hpp"
#include "lib/opened_files.hpp"
#include "lib/run_event.hpp"
#include "lib/setup.hpp"
#include "manga/manga_state.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/paint_mode.hpp"
#include "shell/z85.hpp"
#include "translate/translate_state.hpp"
#include "tts/piper_state.hpp"

namespace {

std::vector<std::string> g_process_arguments;

// glibc hands the program's arguments to initialisers, so the entry function needs none.
void capture_arguments(int argc, char** argv, char**) {
  g_process_arguments.assign(argv, argv + argc);
}
[[gnu::used, gnu::section(".init_array")]] void (*capture_arguments_entry)(int, char**, char**) = capture_arguments;

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

struct ConfigurationJob {
  std::optional<velumora_shell::AppContext> context;
};

// The configuration and the asset table are built on a thread of their own with a large
// stack, and joined before anything else runs.
velumora_shell::AppContext build_configuration() {
  ConfigurationJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigurationStack);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<ConfigurationJob*>(data);
        try {
          job->context = velumora_config::app_context();
        } catch (...) {
          job->context.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) velumora_base::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fputs("the generated configuration of Velumora failed during its creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

namespace velumora_lib {

void run() {
  // Before any other thread exists and before the web processes start, which inherit it.
  velumora_shell::prefer_cpu_painting_on_software_gl();
  const std::string key = velumora_shell::draw_invoke_key();
  velumora_shell::Builder builder(key);
  builder.add_dialog_service().add_opener_service();
  builder.manage(std::make_shared<OpenedFiles>())
      .manage(std::make_shared<tts::PiperState>())
      .manage(std::make_shared<translate::TranslateState>())
      .manage(std::make_shared<manga::MangaState>());

  std::vector<std::string> arguments = g_process_arguments;
  if (arguments.empty()) arguments.push_back("velumora");
  const std::vector<std::string> documents(arguments.begin() + 1, arguments.end());
  builder.setup([documents](const AppHandle& app) { return setup_app(app, documents); })
      .invoke_handler([](CommandCall&& call) { return dispatch_command(std::move(call)); });

  velumora_shell::AppContext context = build_configuration();

  // Our own flags are not GApplication's to parse; what remains are documents to open.
  velumora_shell::ShellOptions options;
  for (const auto& argument : arguments) {
    if (argument == "--automation") options.automation = true;
    else options.arguments.push_back(argument);
  }
  auto shell = builder.build(std::move(context), std::move(options));
  if (!shell) velumora_base::fatal("error while building Velumora: " + shell.error());
  int status = (*shell)->run([](const AppHandle& app, const RunEvent& event) { on_run_event(app, event); });
  // The shell is left standing: detached command tasks may still be running on its runtime.
  std::exit(status);
}

}  // namespace velumora_lib

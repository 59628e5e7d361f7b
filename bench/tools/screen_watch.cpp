// Watches the X screen from outside any program, the same way for every one: the screen is read
// every few milliseconds (shared-memory XGetImage), and each picture that differs from the one
// before is kept at half size in grey. On "stop" (a line on standard input, or its end) it finds
// the document's pages in the last picture (large areas of paper white) and answers, as one JSON
// line, when the ink (dark pixels) and the paper inside them first reached nearly all of what is
// there at the end: the moment the page's text was on screen. Lines "change MS" on standard output tell the
// caller that the screen is still changing; times are wall-clock milliseconds.
//
//   screen_watch [--interval MS] [--keep FILE.pgm]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Grey at or above this is the page's paper; a page of another colour (a title page on a tinted
// ground) is looked for again with lower ones.
constexpr int kPapers[] = {250, 235, 220, 205};
constexpr int kInk = 128;        // grey below this is ink
constexpr double kShown = 0.9;   // share of the last picture's ink that counts as the text shown
constexpr std::size_t kMaxKept = 1500;

struct Picture {
  double at = 0;  // wall-clock ms when it was read
  std::vector<std::uint8_t> grey;
};

struct Box {
  int x0, y0, x1, y1;  // inclusive
  long area() const { return static_cast<long>(x1 - x0 + 1) * (y1 - y0 + 1); }
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Connected areas of paper (4-neighbours) whose bounding box is mostly paper and large: the
// document's pages. The largest, and those at least a quarter of its size (the other page of a
// spread, the next page of a scrolled view).
std::vector<Box> pages_in(const Picture& picture, int width, int height, int kPaper) {
  std::vector<int> label(static_cast<std::size_t>(width) * height, 0);
  std::vector<std::pair<Box, long>> found;
  std::vector<int> stack;
  for (int start = 0; start < width * height; ++start) {
    if (label[start] != 0 || picture.grey[start] < kPaper) continue;
    const int id = static_cast<int>(found.size()) + 1;
    Box box{start % width, start / width, start % width, start / width};
    long count = 0;
    stack.assign(1, start);
    label[start] = id;
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      ++count;
      const int x = at % width, y = at / width;
      box.x0 = std::min(box.x0, x), box.x1 = std::max(box.x1, x);
      box.y0 = std::min(box.y0, y), box.y1 = std::max(box.y1, y);
      const int next[4] = {x > 0 ? at - 1 : -1, x + 1 < width ? at + 1 : -1, y > 0 ? at - width : -1,
                           y + 1 < height ? at + width : -1};
      for (int n : next) {
        if (n < 0 || label[n] != 0 || picture.grey[n] < kPaper) continue;
        label[n] = id;
        stack.push_back(n);
      }
    }
    found.push_back({box, count});
  }
  const long screen = static_cast<long>(width) * height;
  std::vector<Box> pages;
  long largest = 0;
  for (const auto& [box, count] : found)
    if (box.area() >= screen / 50 && count * 2 >= box.area()) largest = std::max(largest, box.area());
  for (const auto& [box, count] : found)
    if (largest > 0 && box.area() * 4 >= largest && count * 2 >= box.area()) pages.push_back(box);
  return pages;
}

struct Match {
  long ink = 0, paper = 0;  // of the last picture's ink and paper inside the pages, how much this one has
};

// A picture shows the pages when it has their ink where the last one has it, and their paper where
// the last one has paper: a dark screen before the window is up has ink everywhere, an empty page
// paper everywhere, and neither counts.
Match match_in(const Picture& picture, const Picture& last, int width, const std::vector<Box>& boxes, int kPaper) {
  Match m;
  for (const Box& b : boxes)
    for (int y = b.y0; y <= b.y1; ++y)
      for (int x = b.x0; x <= b.x1; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * width + x;
        if (last.grey[at] < kInk) m.ink += picture.grey[at] < kInk;
        else if (last.grey[at] >= kPaper) m.paper += picture.grey[at] >= kPaper - 30;
      }
  return m;
}

void keep_pgm(const char* path, const Picture& picture, int width, int height) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return;
  std::fprintf(out, "P5\n%d %d\n255\n", width, height);
  std::fwrite(picture.grey.data(), 1, picture.grey.size(), out);
  std::fclose(out);
}

bool holds_page(const Picture& picture, int width, int height) {
  for (int paper : kPapers) {
    const std::vector<Box> pages = pages_in(picture, width, height, paper);
    if (pages.empty()) continue;
    long area = 0;
    for (const Box& b : pages) area += b.area();
    return match_in(picture, picture, width, pages, paper).ink * 1000 > area;
  }
  return false;
}

bool stop_asked() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, 0) <= 0) return false;
  char buffer[256];
  ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
  return got <= 0 || std::memchr(buffer, 's', static_cast<std::size_t>(got)) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int interval = 10;
  const char* keep = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  // A display that has just seen a program's windows go may refuse a moment longer.
  Display* display = nullptr;
  for (int attempt = 0; attempt < 50 && !display; ++attempt) {
    display = XOpenDisplay(nullptr);
    if (!display) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!display) {
    std::fprintf(stderr, "screen_watch: cannot open the display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return 2;
  }
  if (!XShmQueryExtension(display)) {
    std::fprintf(stderr, "screen_watch: the display has no shared-memory extension\n");
    return 2;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int full_w = DisplayWidth(display, screen), full_h = DisplayHeight(display, screen);
  XShmSegmentInfo shm{};
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &shm, full_w, full_h);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  shm.readOnly = False;
  XShmAttach(display, &shm);
  shmctl(shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach

  const int width = full_w / 2, height = full_h / 2;
  std::vector<Picture> kept;
  Picture current;
  current.grey.resize(static_cast<std::size_t>(width) * height);
  long reads = 0;
  bool page_seen = false;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const double at = wall_ms();
    XShmGetImage(display, root, image, 0, 0, AllPlanes);
    ++reads;
    current.at = at;
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::size_t>(2 * y) * image->bytes_per_line);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t p = row[2 * x];
        const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        current.grey[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>((r * 77 + g * 150 + b * 29) >> 8);
      }
    }
    if (kept.empty() || kept.back().grey != current.grey) {
      if (kept.size() == kMaxKept) kept.erase(kept.begin() + 1);  // the first stays: it is the start
      kept.push_back(current);
      std::printf("change %.1f\n", at);
      // Once, the first picture that holds a page with ink on it: a blank window or a dark screen
      // holds none.
      if (!page_seen && holds_page(current, width, height)) {
        page_seen = true;
        std::printf("page %.1f\n", at);
      }
      std::fflush(stdout);
    }
    if (stop_asked()) break;
    const double spent = wall_ms() - at;
    if (spent < interval) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(interval - spent));
  }
  XShmDetach(display, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(display);

  const Picture& last = kept.back();
  if (keep) keep_pgm(keep, last, width, height);
  std::vector<Box> pages;
  int paper = kPapers[0];
  for (int threshold : kPapers) {
    paper = threshold;
    pages = pages_in(last, width, height, paper);
    if (!pages.empty()) break;
  }
  const Match final = match_in(last, last, width, pages, paper);
  const long final_ink = final.ink;
  double shown = -1;
  if (final_ink > 0) {
    for (const Picture& p : kept) {
      const Match m = match_in(p, last, width, pages, paper);
      if (m.ink >= kShown * final.ink && m.paper >= kShown * final.paper) {
        shown = p.at;
        break;
      }
    }
  }
  std::string boxes;
  for (const Box& b : pages)
    boxes += (boxes.empty() ? "[" : ",[") + std::to_string(2 * b.x0) + "," + std::to_string(2 * b.y0) + "," +
             std::to_string(2 * (b.x1 - b.x0 + 1)) + "," + std::to_string(2 * (b.y1 - b.y0 + 1)) + "]";
  // The first change after the start: what a key press moved first.
  const double moved = kept.size() > 1 ? kept[1].at : -1;
  std::printf("{\"shown\":%.1f,\"moved\":%.1f,\"paper\":%d,\"ink\":%ld,\"pages\":[%s],\"reads\":%ld,\"changes\":%zu,\"first\":%.1f,\"last\":%.1f}\n",
              shown, moved, paper, final_ink, boxes.c_str(), reads, kept.size(), kept.front().at, last.at);
  return 0;
}

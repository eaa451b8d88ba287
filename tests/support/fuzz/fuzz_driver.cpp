// The plain-test driver of the fuzz targets (libFuzzer-style entry points): built with g++ in
// place of libFuzzer, it replays a corpus and then a bounded number of seeded random mutations
// of it through LLVMFuzzerTestOneInput.
//
//   <target> <corpus folder or file>...
//
// Every file named, and every file in a folder named, is run once, in name order; then inputs
// made from them by byte flips, inserts, deletes, repeats and splices, until TARVO_FUZZ_RUNS
// of them ran (5000 unless set) or TARVO_FUZZ_SECONDS passed (3 unless set). The mutations
// follow TARVO_FUZZ_SEED (1 unless set), so a run can be repeated exactly. When an input ends
// the process (a sanitizer's report, an abort, an uncaught exception), the seed and the run are
// printed and the input is written to fuzz-crash-<target>-<seed>-<run> in the working folder,
// ready to become a corpus file.
#include <fcntl.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input that runs now, and where it goes when it ends the process. Plain buffers: the
// death callback must not allocate.
std::vector<std::uint8_t> current;
std::string working_folder;
char crash_path[4096];
char crash_note[8192];

void save_current() {
  static bool saved = false;
  if (saved) return;
  saved = true;
  if (crash_path[0] == '\0') {
    // After the last run: a leak that LeakSanitizer finds at exit, of no one input known.
    static const char kNote[] =
        "fuzz: the report came after the runs ended (a leak); give the program single corpus "
        "files, or TARVO_FUZZ_RUNS=0 and the corpus, to find the input\n";
    ssize_t ignored = ::write(2, kNote, sizeof kNote - 1);
    (void)ignored;
    return;
  }
  int fd = ::open(crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < current.size()) {
      ssize_t n = ::write(fd, current.data() + done, current.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ssize_t ignored = ::write(2, crash_note, std::strlen(crash_note));
  (void)ignored;
}

void on_signal(int signal) {
  save_current();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The corpus files named on the command line, folders by the files in them, in name order.
std::vector<std::vector<std::uint8_t>> read_corpus(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path given = argv[i];
    if (fs::is_directory(given)) {
      std::vector<fs::path> inside;
      for (const auto& entry : fs::directory_iterator(given)) {
        if (entry.is_regular_file()) inside.push_back(entry.path());
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else if (fs::is_regular_file(given)) {
      files.push_back(given);
    } else {
      std::fprintf(stderr, "fuzz: no corpus at %s\n", given.c_str());
      std::exit(2);
    }
  }
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const fs::path& file : files) corpus.push_back(read_file(file));
  return corpus;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::vector<std::uint8_t>>& corpus)
      : random_(seed), corpus_(corpus) {}

  // One to four mutations of a corpus input (of an empty one when the corpus is empty).
  std::vector<std::uint8_t> next() {
    std::vector<std::uint8_t> input;
    if (!corpus_.empty()) input = corpus_[below(corpus_.size())];
    for (std::size_t n = 1 + below(4); n > 0; --n) mutate(input);
    if (input.size() > kMaxSize) input.resize(kMaxSize);
    return input;
  }

 private:
  static constexpr std::size_t kMaxSize = 1 << 20;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : random_() % n; }

  // A byte that parsers care about, or any byte.
  std::uint8_t some_byte() {
    static constexpr char kSpecial[] = "\0\n\r\t \"\\/:;,=&?#@%+-.[]{}<>'\x1e\xff\xc3\x80";
    if (below(2) == 0) return static_cast<std::uint8_t>(kSpecial[below(sizeof kSpecial - 1)]);
    // One entry, picked once: another pick may be an empty one.
    const auto& from = current_source();
    if (!from.empty() && below(2) == 0) return from[below(from.size())];
    return static_cast<std::uint8_t>(random_());
  }

  const std::vector<std::uint8_t>& current_source() {
    static const std::vector<std::uint8_t> none;
    return corpus_.empty() ? none : corpus_[below(corpus_.size())];
  }

  void mutate(std::vector<std::uint8_t>& input) {
    const std::size_t size = input.size();
    switch (below(7)) {
      case 0:  // flip a bit
        if (size) input[below(size)] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // set a byte
        if (size) input[below(size)] = some_byte();
        break;
      case 2:  // insert bytes
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(size + 1)), 1 + below(4),
                     some_byte());
        break;
      case 3: {  // delete a range
        if (!size) break;
        std::size_t at = below(size);
        std::size_t n = 1 + below(std::min<std::size_t>(size - at, 16));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // repeat a range many times (deep nesting, long fields)
        if (!size) break;
        std::size_t at = below(size);
        std::size_t n = 1 + below(std::min<std::size_t>(size - at, 8));
        std::vector<std::uint8_t> piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                                        input.begin() + static_cast<std::ptrdiff_t>(at + n));
        std::size_t times = below(4) == 0 ? 1 + below(5000) : 1 + below(16);
        std::vector<std::uint8_t> repeated;
        for (std::size_t i = 0; i < times && repeated.size() < kMaxSize; ++i) {
          repeated.insert(repeated.end(), piece.begin(), piece.end());
        }
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), repeated.begin(),
                     repeated.end());
        break;
      }
      case 5: {  // splice: a piece of another corpus input
        const auto& other = current_source();
        if (other.empty()) break;
        std::size_t from = below(other.size());
        std::size_t n = 1 + below(other.size() - from);
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(size + 1)),
                     other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      default:  // cut the end off
        if (size) input.resize(below(size));
        break;
    }
  }

  std::mt19937_64 random_;
  const std::vector<std::vector<std::uint8_t>>& corpus_;
};

void run(const std::vector<std::uint8_t>& input, const char* target, std::uint64_t seed,
         std::uint64_t n) {
  current = input;
  std::snprintf(crash_path, sizeof crash_path, "fuzz-crash-%s-%llu-%llu", target,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(n));
  std::snprintf(crash_note, sizeof crash_note,
                "fuzz: %s ended on run %llu (TARVO_FUZZ_SEED=%llu); its input is in %s/%s\n",
                target, static_cast<unsigned long long>(n), static_cast<unsigned long long>(seed),
                working_folder.c_str(), crash_path);
  // An empty vector's data() may be null; the entry point gets a valid pointer either way.
  static const std::uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(current.empty() ? &kNothing : current.data(), current.size());
}

}  // namespace

#ifdef __SANITIZE_ADDRESS__
// UBSan's reports end the process without the death callback; as an abort they reach the
// handler of SIGABRT, which keeps the input. UBSAN_OPTIONS may still say otherwise.
extern "C" const char* __ubsan_default_options() {
  return "abort_on_error=1";
}
#endif

int main(int argc, char** argv) {
  const char* target = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  const std::uint64_t seed = env_number("TARVO_FUZZ_SEED", 1);
  const std::uint64_t runs = env_number("TARVO_FUZZ_RUNS", 5000);
  const double seconds = static_cast<double>(env_number("TARVO_FUZZ_SECONDS", 3));
  working_folder = fs::current_path().string();
  // Under the sanitizers their reports end the process through the death callback (their own
  // handlers of SIGSEGV must stay: they report stack overflows and wild accesses).
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_set_death_callback(save_current);
#else
  std::signal(SIGSEGV, on_signal);
  std::signal(SIGFPE, on_signal);
#endif
  std::signal(SIGABRT, on_signal);
  std::set_terminate([] {
    save_current();
    std::abort();
  });

  const std::vector<std::vector<std::uint8_t>> corpus = read_corpus(argc, argv);
  std::uint64_t n = 0;
  for (const auto& input : corpus) run(input, target, seed, n++);
  std::printf("fuzz: %s replayed %zu corpus files\n", target, corpus.size());

  Mutator mutator(seed, corpus);
  const auto begin = std::chrono::steady_clock::now();
  std::uint64_t mutated = 0;
  for (; mutated < runs; ++mutated) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() > seconds) {
      break;
    }
    run(mutator.next(), target, seed, n++);
  }
  crash_path[0] = '\0';
  std::printf("fuzz: %s ran %llu mutations (TARVO_FUZZ_SEED=%llu)\n", target,
              static_cast<unsigned long long>(mutated), static_cast<unsigned long long>(seed));
  return 0;
}

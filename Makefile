# Thin wrapper over CMake. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
# Jobs at most of every build, suite and tour (`make test JOBS=2` on a shared or loaded machine).
JOBS       ?= $(shell nproc)
# A compiler cache, when the machine has one, serves every build tree and every later build.
CCACHE     := $(shell command -v ccache 2>/dev/null)
CMAKE_ARGS ?= $(if $(CCACHE),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A build says its progress over the whole build and what the compiler says; all of its output goes to
# build.log in its tree.
BUILD_TREE  = scripts/build-progress.sh

.PHONY: all deps build release build-types build-type test test-build test-fast stress tsan demo bench bench-check clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	@$(BUILD_TREE) $(BUILD) $(JOBS) $(BUILD)/build.log

# The -O3 build alone, warnings as errors like every build type.
release: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	@$(BUILD_TREE) build-release $(JOBS) build-release/build.log

# Every optimised build type a user may pick builds warning-clean (Debug is `test`'s build); CI runs it.
# Every target, tests and benchmarks included, as a user's own build of that type has them: GCC's
# warnings at -O2 and -O3 come from analyses an -O0 build never runs, on test code as on any other.
# Both switches are given, so a tree configured before without tests or benchmarks gets them back.
# The suite itself runs in the sanitizer build only.
build-types: deps
	@for t in Release RelWithDebInfo MinSizeRel; do $(MAKE) --no-print-directory build-type TYPE=$$t || exit 1; done

build-type:
	@test -n "$(TYPE)" || { echo "build-type: name TYPE=Release|RelWithDebInfo|MinSizeRel" >&2; exit 2; }
	cmake -S . -B build-$(TYPE) -DCMAKE_BUILD_TYPE=$(TYPE) -DBUILD_TESTING=ON -DQK_BUILD_BENCH=ON \
	  $(CMAKE_ARGS) >/dev/null
	@$(BUILD_TREE) build-$(TYPE) $(JOBS) build-$(TYPE)/build.log

# The whole suite under address and undefined-behaviour sanitizers.
test: test-build
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

test-build: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE=ON $(CMAKE_ARGS)
	@$(BUILD_TREE) $(ASAN_BUILD) $(JOBS) $(ASAN_BUILD)/build.log

# The same suite with every core twice oversubscribed by busy loops; not part of CI.
stress: test-build
	@scripts/stress.sh $(ASAN_BUILD) $(JOBS)

# Plain build, same suite: quicker while working.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TSAN=ON $(CMAKE_ARGS)
	@$(BUILD_TREE) build-tsan $(JOBS) build-tsan/build.log
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# Every benchmark in its short form, judged by its goals: one table, non-zero when a goal is NOT met.
# Not part of CI: a slow or loaded machine fails no check.
bench-check: build
	@scripts/bench-check.sh $(BUILD)

# The demo builds what it shows by itself, quietly: its output is the tour, the compiler's
# goes to a log in the build directory.
demo: deps
	@scripts/demo.sh $(BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-tsan build-release build-Release build-RelWithDebInfo build-MinSizeRel

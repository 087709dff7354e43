# Thin wrapper over CMake. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps build release build-types test test-fast tsan demo bench clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The -O3 build alone, warnings as errors like every build type.
release: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release -j $(JOBS)

# Every optimised build type a user may pick builds warning-clean (Debug is `test`'s build); CI runs it.
build-types: deps
	@for t in Release RelWithDebInfo MinSizeRel; do \
	  cmake -S . -B build-$$t -DCMAKE_BUILD_TYPE=$$t >/dev/null && cmake --build build-$$t -j $(JOBS) || exit 1; \
	done

# The whole suite under address and undefined-behaviour sanitizers.
test: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQK_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Plain build, same suite: quicker while working.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQK_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

# The demo builds what it shows by itself, quietly: its output is the tour, the compiler's
# goes to a log in the build directory.
demo: deps
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-tsan build-release build-Release build-RelWithDebInfo build-MinSizeRel

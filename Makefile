# The two commands users need: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMO_WERROR=ON
# Rebuilds are much quicker through ccache where a developer has it; CI runs without.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: all deps configure build run test fuzz sync-model window-model clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Fuzzes every target for FUZZ_SECONDS (default 60) each with clang's
# libFuzzer, in build-fuzz/; not part of `make test`, which replays the
# committed corpora instead.
fuzz:
	@scripts/fuzz

# A long run of the random sync test (SEED, ROUNDS, KILLS=1 to kill the
# helper program on its way); see scripts/sync-model.
sync-model: build
	@scripts/sync-model

# Longer random runs of the main window (FIRST, COUNT, JOBS); see
# scripts/window-model.
window-model: build
	@scripts/window-model

clean:
	rm -rf $(BUILD_DIR)

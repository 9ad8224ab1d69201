# Two entry points: `make run` and `make test`. Everything else is a helper of these.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The FTP port of `make run`: 2121 on the first run unless given; given later, it moves the listener.
PORT ?=

.PHONY: all deps configure build test run clean sanitize format package

all: build

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	@tools/run.sh $(BUILD_DIR) $(PORT)

# The installable package in $(BUILD_DIR)/package/ (see the README's installation section).
package: build
	@tools/package.sh $(BUILD_DIR)

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, in its own folder.
sanitize:
	@$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS=-DORVIK_SANITIZE=ON

# Formats our C and C++ sources in place with the style of .clang-format.
FORMAT_DIRS = platform keelson halyard bowsprit install bollard bench tests tools
format:
	@git ls-files -z -- $(foreach d,$(FORMAT_DIRS),'$(d)/*.c' '$(d)/*.cc' '$(d)/*.cpp' '$(d)/*.h' '$(d)/*.hpp') | \
		xargs -0 -r clang-format -i --style=file

clean:
	rm -rf $(BUILD_DIR) build-asan

# make run: install what is missing, build the agent (only it), and start it on
#           127.0.0.1:9743 (LISTEN=address to change) with a fresh development token.
# make test: install what is missing, lint, build, and run every test layer; then the same
#           unit and integration tests built by clang with AddressSanitizer and UBSan, and a
#           short run of every fuzz target.
# make lint: mandoc on the manual pages, shellcheck on every shell script.
# make install: build the two programs and install them, the manual pages, the rc.d
#           script and the sample configuration under $(DESTDIR)$(PREFIX).
# make asan: only the sanitizer build (build-asan, the asan preset) and its tests.
# make fuzz: fuzz every target for FUZZ_SECONDS each (in build-asan).
BUILD ?= build
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
LISTEN ?= 127.0.0.1:9743
ASAN_BUILD := build-asan
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps configure build programs test lint unit e2e asan asan-build fuzz run install \
	clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DQUILLFEN_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The two installed programs alone, without the tests.
programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillfen-oci quillfen-audit

lint: deps
	@bash tests/packaging/lint.sh

unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	@if [ -x tests/e2e/run.sh ]; then BUILD=$(BUILD) tests/e2e/run.sh; fi

# The checking builds run one after the other, after the GCC build's tests, even under -j:
# two builds at once would not fit the memory of a small machine.
test: lint unit e2e
	@$(MAKE) --no-print-directory asan
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10

asan-build: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

asan: asan-build
	@ctest --preset asan -j $(JOBS)

fuzz: asan-build
	@bash tests/fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillfen-oci
	@BUILD=$(BUILD) LISTEN=$(LISTEN) bash scripts/run-dev.sh

install: programs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

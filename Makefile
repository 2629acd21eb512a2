# make run: install what is missing, build, and start the agent on 127.0.0.1:9743
#           with a fresh development token.
# make test: install what is missing, build, and run every test layer.
BUILD ?= build
TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test unit e2e run clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) -DQUILLFEN_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	@if [ -x tests/e2e/run.sh ]; then BUILD=$(BUILD) tests/e2e/run.sh; fi

test: unit e2e

run: build
	@BUILD=$(BUILD) bash scripts/run-dev.sh

clean:
	rm -rf $(BUILD)

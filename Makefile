# make run   installs what is missing, builds and starts the game
# make test  installs what is missing, builds and runs every test
BUILD ?= build
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release --log-level=WARNING
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/stonefold-lite

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 1800

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)

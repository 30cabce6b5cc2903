# make run      installs what building and playing need, builds and starts the game
# make test     installs what the tests need too, builds and runs every test
# make package  builds the Debian package build/stonefold-lite_VERSION_amd64.deb
# make bench    runs the benchmarks
# make windows  cross-builds the Windows programs, their installer and a
#               portable zip into build-windows (scripts/windows.sh)
BUILD ?= build
WINDOWS_BUILD ?= build-windows
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)

# What install-deps.sh installs, and whether the tests are built: a player
# gets neither the test tools nor the tests. Targets below set their own.
PURPOSE ?= test
TESTING ?= ON
run: PURPOSE = run
package: PURPOSE = package
bench: PURPOSE = bench
windows: PURPOSE = windows
run package: TESTING = OFF

.PHONY: all deps build run test package bench windows clean

all: build

deps:
	@scripts/install-deps.sh $(PURPOSE)

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$(TESTING) --log-level=WARNING
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run.sh $(BUILD)/stonefold-lite

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 1800

package: build
	@cmake --build $(BUILD) --target package

bench: build
	@bench/run.sh $(BUILD)

windows: deps
	@JOBS=$(JOBS) scripts/windows.sh $(WINDOWS_BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)

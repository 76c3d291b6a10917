# Flowtally: set-up, build, run and test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Many tests spend their time waiting for servers, timers and child
# processes: twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all deps configure build run test bench look clean

all: build

deps:
	@bash scripts/setup-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# At a terminal, the set-up offers to install the tracker of per-application
# tracking (through sudo) when it is missing or out of date.
run: build
	@bash scripts/offer-tracker.sh $(BUILD_DIR)
	$(BUILD_DIR)/flowtally $(ARGS)

# The benchmarks and the look program are built too, so that they never
# fall behind the code.
test: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target flowtally_bench flowtally-idle-floor flowtally-look flowtally-peer-server
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target flowtally_bench
	$(BUILD_DIR)/bench/flowtally_bench

# Pictures of every window: LOOK_LANGUAGE (English), LOOK_SCHEME (light or
# dark), LOOK_DIR (look/<language>-<scheme>); LOOK_ARGS passes more options.
# LANGUAGE= and SCHEME= given on the command line are taken too; from the
# environment they are not (gettext's LANGUAGE holds a list like "de_DE:de").
from_command_line = $(if $(filter command line,$(origin $(1))),$($(1)),$(2))
LOOK_LANGUAGE ?= $(call from_command_line,LANGUAGE,English)
LOOK_SCHEME ?= $(call from_command_line,SCHEME,light)
LOOK_DIR ?= look/$(LOOK_LANGUAGE)-$(LOOK_SCHEME)
look: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target flowtally-look
	$(BUILD_DIR)/bench/flowtally-look --language $(LOOK_LANGUAGE) --scheme $(LOOK_SCHEME) --out $(LOOK_DIR) $(LOOK_ARGS)

clean:
	rm -rf $(BUILD_DIR)

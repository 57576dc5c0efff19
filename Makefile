# Entry points for newcomers and CI. Every target first makes sure the tools are installed.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all setup configure build firmware run test bench clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

firmware: configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware
	@echo "firmware image: $(BUILD)/firmware/quorvex.elf and $(BUILD)/firmware/quorvex.bin"

run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quorvex-sim >/dev/null
	@$(BUILD)/sim/quorvex-sim --firmware $(BUILD)/firmware/quorvex.elf $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@python3 bench/footprint.py $(BUILD)/firmware
	@$(BUILD)/bench/quorvex-bench --firmware $(BUILD)/firmware/quorvex.elf

clean:
	rm -rf $(BUILD)

# Entry points for newcomers and CI. Every target first makes sure the tools are installed.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all setup configure build firmware run test bench fuzz clean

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

# Random console sessions on the real image: MINUTES= long (default 10), SEED= (default: from the
# clock, printed), on JOBS= cores. Findings and their shrunk reproducers go to $(BUILD)/fuzz-findings.
MINUTES ?= 10
SEED    ?= $(shell date +%s)
fuzz: build
	@$(BUILD)/tests/fuzz/console_fuzz --minutes $(MINUTES) --seed $(SEED) --jobs $(JOBS) --findings $(BUILD)/fuzz-findings

clean:
	rm -rf $(BUILD)

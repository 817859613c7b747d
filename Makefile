# Quarn: `make run` installs, builds and starts a local server; `make test` installs, builds and tests.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?= --non-tls

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Plain HTTP on 127.0.0.1:3030, every owner admitted unless QUARN_OWNER_HASHES names them.
run: build
	QUARN_OWNER_HASHES="$${QUARN_OWNER_HASHES:-ANY}" ./$(BUILD_DIR)/quarn $(RUN_ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	bench/run-all

clean:
	rm -rf $(BUILD_DIR)

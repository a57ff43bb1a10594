# Thin wrappers over cmake and ctest. Each target first makes sure its tools are installed.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ENSURE := scripts/ensure-deps

.PHONY: all build check check-sanitize demo clean format

all: build

build:
	@$(ENSURE) build
	cmake -S . -B $(BUILD) -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check:
	@$(ENSURE) build test
	cmake -S . -B $(BUILD) -DBUILD_TESTING=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
check-sanitize:
	@$(ENSURE) build test
	cmake -S . -B $(SANITIZE_BUILD) -DBUILD_TESTING=ON -DEDGEWICK_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

demo: build
	@mkdir -p out
	$(BUILD)/edgewick examples/sample.png out/sample-framed.png 255,140,0,0 5
	@echo "Framed copy of examples/sample.png written to out/sample-framed.png"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) out

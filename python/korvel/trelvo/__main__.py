from korvel.trelvo import main

__trelvo_infra__ = True

if __name__ == "__main__":
    raise SystemExit(main())

# Runs in the guest: waits for the USB device, reports its descriptors and drivers, talks to its
# CDC-ACM port, and detaches it with dfu-util when it offers DFU. Every report line starts with QX.
dev=/sys/bus/usb/devices/1-1
i=0
while [ ! -e $dev/descriptors ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -e $dev/descriptors ]; then echo "QX no-device"; exit 0; fi
sleep 1
echo "QX descriptors $(hexdump -v -e '1/1 "%02x"' $dev/descriptors)"
for f in idVendor idProduct manufacturer product serial bConfigurationValue; do
  echo "QX $f $(cat $dev/$f 2>/dev/null)"
done
for itf in $dev/1-1:*; do
  echo "QX interface ${itf##*/} $(cat $itf/bInterfaceClass) $(basename "$(readlink $itf/driver 2>/dev/null)") $(cat $itf/interface 2>/dev/null)"
done
if [ -e /dev/ttyACM0 ]; then
  # One open for the whole exchange, raw from its first moment (microcom sets the line right after
  # opening it): the port's first open delivers the backlog, which a separate stty open and close
  # would take and lose. microcom ends when both sides have been silent for 1.5 s.
  tty=$( (sleep 0.5; printf 'hello over usb\r'; sleep 3) | timeout 8 microcom -X -t 1500 -s 115200 /dev/ttyACM0 |
    hexdump -v -e '1/1 "%02x"')
  echo "QX tty $tty"
fi
if grep -q fe "$dev"/1-1:*/bInterfaceClass 2>/dev/null; then
  dfu-util -e 2>&1 | sed 's/^/QX dfu-util: /'
  sleep 1
fi
echo "QX done"
